// Environment: a process environment as a value, "NAME=value" entries in
// order.
//
// A program reads its own environment once, in main(), and hands it on as
// this value: the configuration is resolved from it, and child processes are
// given it (with the program's additions) rather than whatever the process
// environment holds. Nothing below main() reads or writes the process
// environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calvex::process {

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  // The entries of a C environment block (main's envp); none for null.
  static Environment fromBlock(const char* const* block);

  const std::vector<std::string>& entries() const { return entries_; }
  // The value of the first entry named name; nullopt when there is none.
  std::optional<std::string> lookup(std::string_view name) const;
  // The same, empty when there is none.
  std::string get(std::string_view name) const { return lookup(name).value_or(""); }
  // Gives name the value: the first entry of that name is replaced, or an
  // entry is added at the end.
  void set(std::string_view name, std::string_view value);

 private:
  std::vector<std::string> entries_;
};

}  // namespace calvex::process

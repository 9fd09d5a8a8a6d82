// TempDir: a fresh directory for one test (or benchmark), removed with all
// it holds when the object goes.
//
// It is made with mkdtemp under the system's temporary directory (owner
// only); when that
// fails the constructor throws, which fails the test (GoogleTest reports an
// exception from a test or its fixture) instead of letting it run on a
// directory that does not exist.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace calvex {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "calvex-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    }
    path_ = tmpl;
    str_ = tmpl;
  }
  ~TempDir() {
    // A test may have taken the write permission away.
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& str() const { return str_; }

 private:
  std::filesystem::path path_;
  std::string str_;
};

}  // namespace calvex

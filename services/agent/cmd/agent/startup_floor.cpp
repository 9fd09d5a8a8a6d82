// The floor of a whole-process run: a C++ program that prints one line,
// built and linked exactly as the agent, for scripts/bench/ctl to print
// beside `agent ctl status`.
#include <cstdio>
#include <string>

int main() {
  std::string line = "hello\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

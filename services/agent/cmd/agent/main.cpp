#include <string>
#include <vector>

#include "services/agent/cmd/agent/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return calvex::agent::Main(args);
}

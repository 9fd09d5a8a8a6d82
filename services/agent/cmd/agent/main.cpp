#include <string>
#include <vector>

#include "services/agent/cmd/agent/cli.h"

// The environment is read here, once; everything below is handed it.
int main(int argc, char** argv, char** envp) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  calvex::agent::IO io;
  io.environment = calvex::process::Environment::fromBlock(envp);
  return calvex::agent::Main(args, io);
}

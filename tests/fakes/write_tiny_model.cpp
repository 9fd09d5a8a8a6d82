// Writes the tests' tiny llama-architecture model (a real, loadable GGUF of
// about 300 KiB) to the path given, for scripts that run the real
// llama-server.
#include <cstdio>

#include "services/agent/internal/runtime/gguf/tiny_model_testing.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_tiny_model <path>\n");
    return 2;
  }
  calvex::runtime::testing::writeTinyLlamaModel(argv[1]);
  return 0;
}

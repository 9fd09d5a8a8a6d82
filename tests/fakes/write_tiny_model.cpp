// Writes the tests' tiny llama-architecture model (a real, loadable GGUF of
// about 300 KiB) to the path given, for scripts that run the real
// llama-server. A second argument is kept in the file as the llama-server
// double's answer for this model (see llama_server_double.cpp).
#include <cstdio>

#include "services/agent/internal/runtime/gguf/tiny_model_testing.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: write_tiny_model <path> [<double's script>]\n");
    return 2;
  }
  calvex::runtime::testing::TinyModelOptions o;
  if (argc == 3) o.fakeScript = argv[2];
  calvex::runtime::testing::writeTinyLlamaModel(argv[1], o);
  return 0;
}

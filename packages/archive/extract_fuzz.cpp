// Any bytes, with and without internal symbolic links allowed: extraction
// never crashes, never writes beside its destination, and every link it
// keeps after a success resolves inside the destination.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "packages/archive/extract.h"

namespace {

namespace fs = std::filesystem;

// A folder with the destination "dest" beside a file no extraction may
// touch; removed when the process ends.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string tmpl = fs::temp_directory_path() / "extract_fuzzXXXXXX";
    path = ::mkdtemp(tmpl.data());
    std::ofstream(path + "/sentinel") << "untouched";
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const std::string& scratch() {
  static const ScratchDir r;
  return r.path;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void run(std::string_view bytes, bool links) {
  const std::string dest = scratch() + "/dest";
  std::error_code ec;
  fs::remove_all(dest, ec);
  check(fs::create_directory(dest, ec));
  calvex::archive::ExtractOptions opts{.maxFileBytes = 1 << 20, .allowInternalSymlinks = links, .flush = false};
  auto st = calvex::archive::extractTarGzMemory(bytes, dest, opts);

  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(scratch())) {
    ++entries;
    check(e.path().filename() == "dest" || e.path().filename() == "sentinel");
  }
  check(entries == 2);
  std::ifstream in(scratch() + "/sentinel");
  check(std::string(std::istreambuf_iterator<char>(in), {}) == "untouched");

  if (st) {
    const std::string base = fs::canonical(dest).string() + "/";
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_symlink()) continue;
      check(links);
      auto to = fs::weakly_canonical(it->path(), ec);
      check(!ec && (to.string() + "/").starts_with(base));
    }
  }
  fs::remove_all(dest, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  run(bytes, false);
  run(bytes, true);
  return 0;
}

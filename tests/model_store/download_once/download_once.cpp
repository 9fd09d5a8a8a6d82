// Runs one model download with the store, as the agent would, and exits:
// the process the download tests kill, starve of disk and time.
//
//   download_once URL DIR ID [--sha256 HEX] [--fsize-limit BYTES]
//                 [--connections N] [--stop-before-rename | --no-flush]
//
// Exit status 0 and the file's path on standard output when the file is in
// place; 1 and the error on standard error otherwise. --fsize-limit caps the
// size of any file the process writes (RLIMIT_FSIZE: a full disk without a
// small file system). --stop-before-rename completes and verifies the .part,
// says "part complete" and waits to be killed: the moment between the last
// byte and the rename. --no-flush renames the finished .part without
// flushing it to the device first: the benchmark's like-for-like comparison
// with programs that do not flush either. --connections caps the
// connections a large file is fetched over (the store's default otherwise;
// 1 is the single stream).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "packages/core/files.h"
#include "services/agent/internal/runtime/modelstore/range_record.h"
#include "services/agent/internal/runtime/modelstore/store.h"

using namespace calvex;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: download_once URL DIR ID [--sha256 HEX] [--fsize-limit BYTES] [--connections N] [--stop-before-rename | --no-flush]\n");
    return 2;
  }
  std::string url = argv[1], dir = argv[2], id = argv[3], sha;
  bool stopBeforeRename = false, noFlush = false;
  runtime::StoreOptions opts;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sha256" && i + 1 < argc) {
      sha = argv[++i];
    } else if (a == "--fsize-limit" && i + 1 < argc) {
      rlim_t limit = std::strtoull(argv[++i], nullptr, 10);
      struct rlimit rl{limit, limit};
      // Past the limit write() fails with EFBIG instead of the signal ending us.
      ::signal(SIGXFSZ, SIG_IGN);
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
    } else if (a == "--connections" && i + 1 < argc) {
      opts.connections = std::atoi(argv[++i]);
      if (opts.connections < 1) return 2;
    } else if (a == "--stop-before-rename") {
      stopBeforeRename = true;
    } else if (a == "--no-flush") {
      noFlush = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }

  runtime::Downloader store(dir, opts);
  Context ctx;
  if (stopBeforeRename || noFlush) {
    (void)makeDirs(dir, 0755);
    runtime::DownloadJob d{.name = id, .url = url, .path = store.pathFor(id), .sha256 = sha, .progress = {},
                           .connections = opts.connections};
    auto size = runtime::fetchPart(ctx, store.client(), d);
    if (!size) {
      std::fprintf(stderr, "%s\n", size.error().message().c_str());
      return 1;
    }
    if (noFlush) {
      std::string part = d.path + std::string(runtime::kPartSuffix);
      ::unlink((part + std::string(runtime::kValidatorSuffix)).c_str());
      ::unlink((part + std::string(runtime::kRangesSuffix)).c_str());
      return ::rename(part.c_str(), d.path.c_str()) == 0 ? 0 : 1;
    }
    std::printf("part complete\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  auto path = store.Ensure(ctx, id, url, sha, {});
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", path->c_str());
  return 0;
}

/*
 * Tests the public extraction functions from the outside. Each test builds a gzip-compressed tar
 * with TarGz, extracts it into a fresh Sandbox, then checks file contents, modes, error kinds and
 * exact messages. Every case gets its own Sandbox, so what a failed extraction left behind never
 * reaches the next case. Several checks compare everything beside "dest" with its starting state,
 * to prove that nothing was written outside the destination.
 */
#include "packages/archive/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "packages/archive/tar_testing.h"
#include "packages/core/files.h"

namespace calvex::archive {
namespace {

namespace fs = std::filesystem;
using testing::TarGz;

// A scratch folder holding the destination "dest" and a sibling "outside"
// that no extraction may touch.
struct Sandbox {
  std::string root;
  std::string dest;
  std::string outside;
  Sandbox() {
    std::string tmpl = fs::temp_directory_path() / "extractXXXXXX";
    root = ::mkdtemp(tmpl.data());
    dest = root + "/dest";
    outside = root + "/outside";
    fs::create_directory(dest);
    fs::create_directory(outside);
    // outside/keep holds "original" so later checks can prove that a link or hard link pointing at
    // it was never written through.
    std::ofstream(outside + "/keep") << "original";
  }
  ~Sandbox() { fs::remove_all(root); }
  // Everything below root but inside dest, as paths relative to root.
  std::set<std::string> outsideDest() const {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      auto rel = fs::relative(e.path(), root).string();
      // The "dest/" prefix drops everything under dest but keeps "dest" itself, so an untouched
      // sandbox yields exactly {dest, outside, outside/keep}, and any stray name beside dest shows
      // up in the set.
      if (!rel.starts_with("dest/")) out.insert(rel);
    }
    return out;
  }
  // A file that cannot be read becomes "<missing>", so a comparison fails with readable text
  // instead of aborting the test.
  std::string read(const std::string& rel) const { return readFile(dest + "/" + rel).value_or("<missing>"); }
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Masking with 07777 keeps the set-id and sticky bits, so a set-id bit that survived extraction
  // would show. lstat reports on a link itself rather than on its target.
  return st.st_mode & 07777;
}

mode_t umaskNow() {
  // The umask can only be read by setting it, so it is set to 0 and restored straight away.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(Extract, WritesFilesAndDirectoriesWithTheirModes) {
  Sandbox s;
  auto bundle = TarGz()
                    .dir("lib/", 0700)
                    .file("llama-server", "#!/bin/sh\n", 0755)
                    .file("lib/libggml.so", "elf", 0640)
                    .file("share/deep/notes.txt", "n", 04755)  // parents made; set-id bits dropped
                    .fifo("pipe")                              // other types are skipped
                    .file("a/../climbs-back", "ok")            // cleans to a name inside
                    .bytes();
  // Default options apply: files are flushed and symbolic links are refused.
  auto st = extractTarGzMemory(bundle, s.dest);
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(s.read("llama-server"), "#!/bin/sh\n");
  EXPECT_EQ(s.read("lib/libggml.so"), "elf");
  EXPECT_EQ(s.read("share/deep/notes.txt"), "n");
  EXPECT_EQ(s.read("climbs-back"), "ok");
  // The FIFO is skipped, and no "a" is ever made because "a/../climbs-back" is cleaned to
  // "climbs-back" before any directory is walked.
  EXPECT_FALSE(fs::exists(s.dest + "/pipe"));
  EXPECT_FALSE(fs::exists(s.dest + "/a"));
  mode_t um = umaskNow();
  // File modes are the header bits masked to 0777, minus the umask. For example 04755 becomes
  // 0755, which a umask of 022 leaves at 0755.
  EXPECT_EQ(modeOf(s.dest + "/llama-server"), 0755 & ~um);
  EXPECT_EQ(modeOf(s.dest + "/lib/libggml.so"), 0640 & ~um);
  EXPECT_EQ(modeOf(s.dest + "/share/deep/notes.txt"), 0755 & ~um);
  // Directories, whether named by an entry or made as parents, are created by walk's mkdirat with
  // 0755 whatever the header says.
  EXPECT_EQ(modeOf(s.dest + "/lib"), 0755 & ~um);  // the header's 0700 is not used
  EXPECT_EQ(modeOf(s.dest + "/share/deep"), 0755 & ~um);

  // The same archive from a file; a missing file is recognisable.
  Sandbox s2;
  std::string path = s2.root + "/bundle.tar.gz";
  ASSERT_TRUE(writeFileAtomic(path, bundle, 0644));
  // "fresh" does not exist yet; extraction creates it through makeDirs before opening it.
  ASSERT_TRUE(extractTarGz(path, s2.dest + "/fresh", {.flush = false}));
  EXPECT_EQ(s2.read("fresh/llama-server"), "#!/bin/sh\n");
  auto missing = extractTarGz(s2.root + "/nope.tar.gz", s2.dest);
  ASSERT_FALSE(missing);
  // The test expects an ENOENT from opening the archive to be classed as kErrNotFound.
  EXPECT_TRUE(is(missing.error(), kErrNotFound));
}

TEST(Extract, RefusesUnsafeNamesAndLinks) {
  struct Case {
    const char* what;
    TarGz bundle;
    const ErrorKind* kind;
    const char* message;
  } cases[] = {
      {"parent step", TarGz().file("../x", "x"), &kErrIllegalPath, R"(extract: illegal path "../x")"},
      {"climbs out", TarGz().file("a/../../x", "x"), &kErrIllegalPath, R"(extract: illegal path "a/../../x")"},
      {"absolute", TarGz().file("/x", "x"), &kErrIllegalPath, R"(extract: illegal path "/x")"},
      {"dot-slash dir", TarGz().dir("./").file("llama-server", "x"), &kErrIllegalPath,
       R"(extract: illegal path "./")"},
      {"dot", TarGz().file(".", "x"), &kErrIllegalPath, R"(extract: illegal path ".")"},
      {"empty", TarGz().file("", "x"), &kErrIllegalPath, R"(extract: illegal path "")"},
      {"odd bytes quoted", TarGz().file("../\n\x01", "x"), &kErrIllegalPath,
       R"(extract: illegal path "../\n\u0001")"},
      {"symlink", TarGz().file("llama-server", "x").symlink("lib.so", "llama-server"), &kErrLinkNotAllowed,
       R"(extract: links not allowed ("lib.so"))"},
      {"hard link", TarGz().file("llama-server", "x").hardlink("copy", "llama-server"), &kErrLinkNotAllowed,
       R"(extract: links not allowed ("copy"))"},
      // Names are checked before types: even a skipped entry cannot climb.
      {"skipped type climbing", TarGz().fifo("../p"), &kErrIllegalPath, R"(extract: illegal path "../p")"},
  };
  for (auto& c : cases) {
    Sandbox s;
    auto st = extractTarGzMemory(c.bundle.bytes(), s.dest);
    // Each refusal is checked three ways: by its error kind, by its exact message, and by the
    // sandbox outside dest being unchanged.
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(is(st.error(), *c.kind)) << c.what << ": " << st.error().message();
    EXPECT_EQ(st.error().message(), c.message) << c.what;
    EXPECT_EQ(s.outsideDest(), (std::set<std::string>{"dest", "outside", "outside/keep"})) << c.what;
  }
}

TEST(Extract, InternalSymlinksWhenAllowed) {
  const ExtractOptions allow{.allowInternalSymlinks = true};
  {
    Sandbox s;
    auto st = extractTarGzMemory(TarGz()
                                     .file("lib/libggml.so.1", "elf")
                                     .symlink("lib/libggml.so", "libggml.so.1")
                                     .symlink("bin/tool", "../lib/libggml.so")
                                     .symlink("Current", "lib")
                                     .bytes(),
                                 s.dest, allow);
    ASSERT_TRUE(st) << st.error().message();
    // "bin/tool" resolves from bin through "../lib/libggml.so" to a second link, "libggml.so.1",
    // so reading it follows both links. "Current" works as a link to a directory.
    EXPECT_EQ(fs::read_symlink(s.dest + "/lib/libggml.so"), "libggml.so.1");
    EXPECT_EQ(s.read("bin/tool"), "elf");
    EXPECT_EQ(s.read("Current/libggml.so.1"), "elf");
  }
  struct Case {
    const char* what;
    TarGz bundle;
    const char* message;
  } refused[] = {
      {"climbing target", TarGz().symlink("lib/up", "../../outside"), R"(extract: links not allowed ("lib/up"))"},
      {"absolute target", TarGz().symlink("etc", "/etc"), R"(extract: links not allowed ("etc"))"},
      {"empty target", TarGz().symlink("nothing", ""), R"(extract: links not allowed ("nothing"))"},
      // Lexically inside, but "here" is the destination itself, so its ".."
      // is the folder above.
      {"through another link", TarGz().symlink("here", ".").symlink("sneaky", "here/../outside"),
       R"(extract: links not allowed ("sneaky"))"},
      {"loop", TarGz().symlink("a", "b").symlink("b", "a"), R"(extract: links not allowed ("a"))"},
      {"hard link still", TarGz().file("f", "x").hardlink("g", "f"), R"(extract: links not allowed ("g"))"},
  };
  for (auto& c : refused) {
    Sandbox s;
    auto st = extractTarGzMemory(c.bundle.bytes(), s.dest, allow);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(is(st.error(), kErrLinkNotAllowed)) << c.what;
    EXPECT_EQ(st.error().message(), c.message) << c.what;
  }
}

TEST(Extract, NeverWritesThroughALink) {
  const ExtractOptions allow{.allowInternalSymlinks = true};
  {
    // A link the archive made is not followed by a later entry.
    Sandbox s;
    // walk opens "alias" with O_NOFOLLOW and O_DIRECTORY; the kernel answers ELOOP or ENOTDIR,
    // which walk reports as an illegal path.
    auto st = extractTarGzMemory(TarGz().dir("sub").symlink("alias", "sub").file("alias/f", "x").bytes(), s.dest,
                                 allow);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), kErrIllegalPath)) << st.error().message();
    EXPECT_FALSE(fs::exists(s.dest + "/sub/f"));
  }
  {
    // Links and a hard link already in the destination, pointing outside.
    Sandbox s;
    fs::create_directory_symlink(s.outside, s.dest + "/dirlink");
    fs::create_symlink(s.outside + "/keep", s.dest + "/filelink");
    fs::create_hard_link(s.outside + "/keep", s.dest + "/hard");
    auto through = extractTarGzMemory(TarGz().file("dirlink/keep", "overwritten").bytes(), s.dest);
    ASSERT_FALSE(through);
    EXPECT_TRUE(is(through.error(), kErrIllegalPath));
    // A file entry replaces what is at its name instead of writing into it.
    auto replace = extractTarGzMemory(TarGz().file("filelink", "new").file("hard", "new2").bytes(), s.dest);
    ASSERT_TRUE(replace) << replace.error().message();
    EXPECT_EQ(readFile(s.outside + "/keep").value_or(""), "original");
    EXPECT_EQ(s.read("filelink"), "new");
    EXPECT_FALSE(fs::is_symlink(s.dest + "/filelink"));
    EXPECT_EQ(s.read("hard"), "new2");
    EXPECT_EQ(s.outsideDest(), (std::set<std::string>{"dest", "outside", "outside/keep"}));
  }
}

TEST(Extract, LargestFileIsTheLimitExactly) {
  // Sparse entries: the archives are tiny, the files have their full size.
  constexpr int64_t kTwoGiB = int64_t(2) << 30;
  {
    Sandbox s;
    // The declared size equals the limit, and the "END" block ends exactly at offset 2^31, so both
    // size checks pass. The length comes from that last block, not from ftruncate.
    auto st = extractTarGzMemory(TarGz().sparse("big", kTwoGiB, "END").bytes(), s.dest, {.flush = false});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(fs::file_size(s.dest + "/big"), static_cast<uintmax_t>(kTwoGiB));
    std::ifstream in(s.dest + "/big", std::ios::binary);
    in.seekg(kTwoGiB - 3);
    std::string tail(3, '\0');
    in.read(tail.data(), 3);
    EXPECT_EQ(tail, "END");
  }
  {
    Sandbox s;
    // A declared size of 2^31+1 is already over the limit, so the entry fails before any byte is
    // written. The message shows the limit, 2147483648.
    auto st = extractTarGzMemory(TarGz().sparse("big", kTwoGiB + 1, "END").bytes(), s.dest, {.flush = false});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), R"(extract: "big" is larger than 2147483648 bytes)");
  }
  // The limit counts the bytes written too, not just the declared size.
  Sandbox s;
  // 100 bytes equals the limit and passes; 101 bytes is over it.
  EXPECT_TRUE(extractTarGzMemory(TarGz().file("f", std::string(100, 'x')).bytes(), s.dest, {.maxFileBytes = 100}));
  EXPECT_FALSE(extractTarGzMemory(TarGz().file("f", std::string(101, 'x')).bytes(), s.dest, {.maxFileBytes = 100}));
}

TEST(Extract, BrokenArchivesAreErrors) {
  // The entry is 5000 bytes so that halving or flipping the stream lands inside compressed data
  // rather than in its header.
  std::string good = TarGz().file("llama-server", std::string(5000, 'x')).bytes();
  std::string plainTar;
  {
    // The same entry without compression.
    struct archive* a = archive_write_new();
    archive_write_set_format_pax(a);
    // No filter is added, so the archive is a plain pax tar whose only filter is "none". The write
    // callback appends every block to plainTar.
    archive_write_open(
        a, &plainTar, nullptr,
        [](struct archive*, void* out, const void* buf, size_t n) -> la_ssize_t {
          static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
          return static_cast<la_ssize_t>(n);
        },
        nullptr);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "llama-server");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, 1);
    archive_write_header(a, e);
    archive_write_data(a, "x", 1);
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
  }
  std::string flipped = good;
  // XOR with 0x55 changes four bits of one byte in the middle of the stream.
  flipped[flipped.size() / 2] ^= 0x55;
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "hello, this is not an archive"},
      {"gzip magic only", "\x1f\x8b"},
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"corrupt deflate data", flipped},
      {"uncompressed tar", plainTar},
  };
  Sandbox plain;
  // The filter check runs before any header is read, so the message is exact and dest stays empty.
  auto st = extractTarGzMemory(plainTar, plain.dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "extract: not a gzip-compressed archive");
  EXPECT_EQ(fs::directory_iterator(plain.dest), fs::directory_iterator());
  for (auto& c : cases) {
    Sandbox s;
    auto st = extractTarGzMemory(c.bytes, s.dest);
    EXPECT_FALSE(st) << c.what;
    if (!st) {
      // Only the prefix is fixed: the rest comes from libarchive through archiveError, or is the
      // message from the filter check.
      EXPECT_TRUE(st.error().message().starts_with("extract: ")) << c.what << ": " << st.error().message();
    }
  }
}

}  // namespace
}  // namespace calvex::archive

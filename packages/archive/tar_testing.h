// TarGz: builds small gzip-compressed tar archives in memory for tests, with
// libarchive's writer (pax format), including entries a safe extractor must
// refuse: links, climbing and absolute names, huge sparse files.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace calvex::archive::testing {

class TarGz {
 public:
  // A regular entry whose contents are data, written with a size equal to data's length.
  TarGz& file(std::string name, std::string data, int mode = 0644) {
    return add({std::move(name), AE_IFREG, mode, std::move(data)});
  }
  TarGz& dir(std::string name, int mode = 0755) { return add({std::move(name), AE_IFDIR, mode}); }
  TarGz& symlink(std::string name, std::string target) {
    Entry e{std::move(name), AE_IFLNK, 0777};
    e.symlink = std::move(target);
    return add(std::move(e));
  }
  // Typed as a regular file but carrying a link target; bytes() gives it no size and writes no
  // contents, because data stays empty.
  TarGz& hardlink(std::string name, std::string target) {
    Entry e{std::move(name), AE_IFREG, 0644};
    e.hardlink = std::move(target);
    return add(std::move(e));
  }
  TarGz& fifo(std::string name) { return add({std::move(name), AE_IFIFO, 0644}); }
  // A sparse file of size bytes: a hole, then tail as its last bytes. The
  // archive stays small however large size is.
  TarGz& sparse(std::string name, int64_t size, std::string tail) {
    // The tail goes in data; a sparseSize above zero is what makes bytes() treat the entry as
    // sparse.
    Entry e{std::move(name), AE_IFREG, 0644, std::move(tail)};
    e.sparseSize = size;
    return add(std::move(e));
  }

  // The archive, gzip-compressed.
  std::string bytes() const {
    std::string out;
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax(a);
    // Writes the last block without padding it out to a full block size.
    archive_write_set_bytes_in_last_block(a, 1);
    // append receives &out as its client data and collects every compressed byte; out lives until
    // after the writer is freed.
    check(a, archive_write_open(a, &out, nullptr, &TarGz::append, nullptr));
    for (const auto& en : entries_) {
      struct archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, en.name.c_str());
      archive_entry_set_filetype(e, en.type);
      archive_entry_set_perm(e, static_cast<mode_t>(en.mode));
      // A fixed modification time keeps the output identical from run to run.
      archive_entry_set_mtime(e, 1700000000, 0);
      if (!en.symlink.empty()) archive_entry_set_symlink(e, en.symlink.c_str());
      if (!en.hardlink.empty()) archive_entry_set_hardlink(e, en.hardlink.c_str());
      // One data region holds the tail at the end: with size 10 and tail "ab" the region is offset
      // 8, length 2, and bytes 0 to 7 form the hole.
      if (en.sparseSize > 0) {
        archive_entry_set_size(e, en.sparseSize);
        archive_entry_sparse_add_entry(e, en.sparseSize - static_cast<int64_t>(en.data.size()),
                                       static_cast<int64_t>(en.data.size()));
      } else if (en.type == AE_IFREG && en.hardlink.empty()) {
        archive_entry_set_size(e, static_cast<int64_t>(en.data.size()));
      }
      check(a, archive_write_header(a, e));
      // The writer takes a sparse file's whole contents and skips the hole.
      if (en.sparseSize > 0) {
        // One shared MiB of zeros feeds the hole in chunks: a 3 MiB hole takes three writes.
        static const std::string zeros(1 << 20, '\0');
        for (int64_t hole = en.sparseSize - static_cast<int64_t>(en.data.size()); hole > 0;) {
          size_t n = static_cast<size_t>(std::min<int64_t>(hole, static_cast<int64_t>(zeros.size())));
          // A negative return is turned into a fatal check, so the run aborts with the writer's
          // own message.
          if (archive_write_data(a, zeros.data(), n) < 0) check(a, ARCHIVE_FATAL);
          hole -= static_cast<int64_t>(n);
        }
      }
      if (!en.data.empty() && archive_write_data(a, en.data.data(), en.data.size()) < 0) check(a, ARCHIVE_FATAL);
      archive_entry_free(e);
    }
    // Closing flushes the gzip trailer; out is complete only after this call.
    check(a, archive_write_close(a));
    archive_write_free(a);
    return out;
  }

 private:
  // type holds an AE_IF* file type and mode holds the permission bits; data is a regular file's
  // contents or a sparse file's tail.
  struct Entry {
    std::string name;
    unsigned type;
    int mode;
    std::string data{};
    std::string symlink{};
    std::string hardlink{};
    int64_t sparseSize = 0;
  };
  TarGz& add(Entry e) {
    entries_.push_back(std::move(e));
    return *this;
  }
  // Returning n tells libarchive that every byte was taken.
  static la_ssize_t append(struct archive*, void* out, const void* buf, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }
  // Warnings pass; anything worse prints libarchive's message and aborts, so a broken test archive
  // stops the test at once.
  static void check(struct archive* a, int r) {
    if (r < ARCHIVE_WARN) {
      std::fprintf(stderr, "TarGz: %s\n", archive_error_string(a));
      std::abort();
    }
  }
  std::vector<Entry> entries_;
};

}  // namespace calvex::archive::testing

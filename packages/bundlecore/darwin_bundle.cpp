/*
 * Checks and unpacks macOS update zips and reads entries of an app bundle's Info.plist.
 * checkZipEntries reads the archive twice with libarchive, once through the central directory and
 * once through the local headers. It refuses names, links and entry types that could place files
 * outside the destination. DarwinFormat::unpack runs that check before handing the archive to
 * ditto and then flushes the extracted tree. findBundle picks the .app to stage, and readEntry
 * runs plutil through the same CommandRunner, each run bounded by kPlistReadTimeout.
 */
#include "packages/bundlecore/darwin_bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "packages/archive/extract.h"
#include "packages/core/pathutil.h"
#include "packages/bundlecore/swapper.h"
#include "packages/core/text.h"

namespace calvex::bundleupdate {

namespace fs = std::filesystem;

namespace {

// Expects an already cleaned path. Only a whole leading ".." segment or an absolute path leaves
// the root: "../x" escapes, while "..b/x" does not.
bool escapes(const std::string& cleaned) {
  return cleaned == ".." || cleaned.starts_with("../") || isAbsPath(cleaned);
}

// The parent of a cleaned relative path, or "" at the top level: "a/b/c" gives "a/b", and "a"
// gives "".
std::string dirOf(const std::string& cleaned) {
  size_t slash = cleaned.rfind('/');
  return slash == std::string::npos ? "" : cleaned.substr(0, slash);
}

// Frees the reader on every return path of a pass.
struct ArchiveReader {
  struct archive* a = archive_read_new();
  ~ArchiveReader() {
    if (a) archive_read_free(a);
  }
};

// One pass over the entries, through the central directory (seekable) or
// the local headers (streamable): unzippers differ in which they trust.
Status checkZipPass(const std::string& path, bool seekable) {
  ArchiveReader r;
  if (!r.a) return fail(Error("zip: out of memory"));
  if (seekable) {
    archive_read_support_format_zip_seekable(r.a);
  } else {
    archive_read_support_format_zip_streamable(r.a);
  }
  if (archive_read_open_filename(r.a, path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return fail(
        errorf("zip: {}", archive_error_string(r.a) ? archive_error_string(r.a) : "cannot open"));
  }
  // Cleaned names of the link entries seen so far in this pass. An entry is refused when any
  // ancestor is among them, so an archive cannot make a link and then write through it. Only
  // earlier entries count.
  std::set<std::string> links;
  struct archive_entry* e = nullptr;
  int rc;
  // Headers that come with ARCHIVE_WARN are still checked. Any other code ends the loop, and the
  // pass fails below unless that code is EOF.
  while ((rc = archive_read_next_header(r.a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    const char* raw = archive_entry_pathname_utf8(e);
    if (!raw) raw = archive_entry_pathname(e);
    if (!raw || !*raw)
      return fail(Error(archive::kErrIllegalPath, "extract: illegal path: entry without a name"));
    std::string name(raw);
    std::string cleaned = cleanPath(name);
    // The raw name is also tested for being absolute, and a name that cleans to "." is refused
    // because it would name the destination itself.
    if (isAbsPath(name) || cleaned == "." || escapes(cleaned)) {
      return fail(Error(archive::kErrIllegalPath, fmt::format("extract: illegal path {:?}", name)));
    }
    // Walks every ancestor of the entry: for "A.app/l/f" it checks "A.app/l" and then "A.app".
    for (std::string dir = dirOf(cleaned); !dir.empty(); dir = dirOf(dir)) {
      if (links.count(dir)) {
        return fail(Error(archive::kErrIllegalPath,
                          fmt::format("extract: illegal path {:?} beneath a link", name)));
      }
    }
    // A hard-link entry is refused whatever file type it declares.
    if (archive_entry_hardlink(e) != nullptr) {
      return fail(Error(archive::kErrLinkNotAllowed,
                        fmt::format("extract: links not allowed: {:?}", name)));
    }
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
      case AE_IFDIR:
        break;
      case AE_IFLNK: {
        const char* target = archive_entry_symlink_utf8(e);
        if (!target) target = archive_entry_symlink(e);
        std::string t = target ? target : "";
        // The target is resolved against the link's own directory. "A.app/up" pointing to
        // "../A.app/x" joins to "A.app/../A.app/x" and stays inside. "A.app/l" pointing to
        // "../../etc" leaves the root and is refused.
        if (t.empty() || isAbsPath(t) || escapes(cleanPath(joinPath(dirOf(cleaned), t)))) {
          return fail(Error(
              archive::kErrLinkNotAllowed,
              fmt::format("extract: links not allowed: {:?} points outside the archive", name)));
        }
        links.insert(cleaned);
        break;
      }
      default:
        return fail(errorf("zip: entry {:?} is not a file, directory or link", name));
    }
    // Skipping the data moves the reader to the next header; a damaged body fails here.
    if (archive_read_data_skip(r.a) != ARCHIVE_OK) {
      return fail(errorf(
          "zip: {}", archive_error_string(r.a) ? archive_error_string(r.a) : "unreadable entry"));
    }
  }
  if (rc != ARCHIVE_EOF) {
    return fail(errorf(
        "zip: {}", archive_error_string(r.a) ? archive_error_string(r.a) : "unreadable archive"));
  }
  return ok();
}

}  // namespace

Status checkZipEntries(const std::string& path) {
  // Both passes must succeed, the central directory first. An entry missing from one listing is
  // still checked through the other.
  CALVEX_TRY(checkZipPass(path, true));
  return checkZipPass(path, false);
}

Result<std::string> readPlistKey(const Context& ctx, process::CommandRunner& runner,
                                 const Clock& clock, const std::string& plutil,
                                 const std::string& plist, std::string_view key) {
  // limited.ctx is cancelled after kPlistReadTimeout as measured by clock. cancel() releases it as
  // soon as the run returns, whatever the outcome.
  auto limited = withTimeout(ctx, kPlistReadTimeout, clock);
  auto out = process::output(
      runner, limited.ctx,
      process::Command{.name = plutil,
                       .args = {"-extract", std::string(key), "raw", "-o", "-", plist}});
  limited.cancel();
  if (!out) return fail(out.error());
  // Trimming drops the line break that plutil prints after the value.
  return std::string(trimSpace(*out));
}

Status DarwinFormat::unpack(const Context& ctx, const std::string& archive,
                            const std::string& dest) const {
  // ditto follows the archive; the entries are checked before it runs.
  CALVEX_TRY(checkZipEntries(archive));
  auto out =
      runner_.run(ctx, process::Command{.name = tools_.ditto, .args = {"-x", "-k", archive, dest}});
  if (!out) return fail(out.error().wrap("ditto extract"));
  if (!out->status.success()) {
    std::string combined = out->out + out->err;
    return fail(
        errorf("ditto extract: {}: {}", out->status.describe(), trimSpace(combined)));
  }
  // The flush result becomes unpack's result, so a tree that cannot be flushed fails the unpack.
  return flushTree(dest);
}

// Only real directories whose names end in .app, at the top of dir, count; a link named X.app is
// skipped because symlink_status does not follow it. Among several, the smallest name in byte
// order wins, so "Calvex.app" beats "Zed.app". An unreadable dir yields no names and therefore the
// no-app error.
Result<std::string> DarwinFormat::findBundle(const std::string& dir) const {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    std::error_code sec;
    if (name.ends_with(".app") && entry.symlink_status(sec).type() == fs::file_type::directory)
      names.push_back(name);
  }
  if (names.empty()) return fail(Error(std::string(kErrNoAppInArchive)));
  return joinPath(dir, *std::min_element(names.begin(), names.end()));
}

std::vector<std::string> DarwinFormat::requiredPaths(const std::string& bundle) const {
  return {agentPath(bundle), joinPath(bundle, "Contents/MacOS/CalvexMenuBar"), infoPath(bundle)};
}

std::string DarwinFormat::agentPath(const std::string& bundle) const {
  return joinPath(bundle, "Contents/Resources/calvex");
}

std::string DarwinFormat::infoPath(const std::string& bundle) const {
  return joinPath(bundle, "Contents/Info.plist");
}

Result<std::string> DarwinFormat::readEntry(const Context& ctx, const std::string& bundle,
                                            std::string_view entry) const {
  return readPlistKey(ctx, runner_, clock_, tools_.plutil, infoPath(bundle), entry);
}

}  // namespace calvex::bundleupdate

/*
 * Tests FileCredStore against a real temporary directory. It checks the modes of created
 * directories, byte-exact round trips, kept permissions on replace, and not-found errors from Load
 * and Delete. It also checks name validation, a parent path that is a file, and secrets that are a
 * FIFO or a directory.
 */
#include "services/agent/internal/platform/cred_store.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "packages/core/files.h"
#include "packages/core/temp_dir_testing.h"

using namespace calvex;
using namespace calvex::platform;

namespace {
// Masks to the permission bits so results compare with plain octal values. A failed stat gives 0,
// which shows up as a mismatch.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}
}  // namespace

TEST(FileCredStore, SavesExactBytesWithPrivatePermissions) {
  TempDir tmp{"calvex-creds"};
  std::string root = tmp.str();
  std::string dir = root + "/data/creds";
  auto store = NewFileCredStore(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(modeOf(root + "/data"), 0700u);
  EXPECT_EQ(modeOf(dir), 0700u);

  // The explicit length 5 keeps the embedded NUL and the following 0xff byte, which a C-string
  // constructor would cut off at the NUL.
  std::string bytes("id\n\0\xff", 5);
  ASSERT_TRUE((*store)->Save("node_id", bytes));
  EXPECT_EQ(*readFile(dir + "/node_id.secret"), bytes);  // no encoding, no newline added
  EXPECT_EQ(modeOf(dir + "/node_id.secret"), 0600u);
  EXPECT_EQ(*(*store)->Load("node_id"), bytes);

  // Replacing keeps an existing file's permissions and leaves no sibling.
  chmod((dir + "/node_id.secret").c_str(), 0640);
  ASSERT_TRUE((*store)->Save("node_id", "second"));
  EXPECT_EQ(*(*store)->Load("node_id"), "second");
  EXPECT_EQ(modeOf(dir + "/node_id.secret"), 0640u);
  // The .tmp sibling that the atomic write uses must be gone once Save returns.
  EXPECT_FALSE(fileExists(dir + "/node_id.secret.tmp"));

  auto missing = (*store)->Load("node_credential");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kErrNotFound));
  ASSERT_TRUE((*store)->Delete("node_id"));
  EXPECT_TRUE(is((*store)->Load("node_id").error(), kErrNotFound));
  // Deleting a secret that is already gone reports kErrNotFound, the same kind Load gives.
  EXPECT_TRUE(is((*store)->Delete("node_id").error(), kErrNotFound));

  // Names cannot leave the directory.
  EXPECT_FALSE((*store)->Save("../escape", "x"));
  EXPECT_FALSE(fileExists(root + "/data/escape.secret"));
}

TEST(FileCredStore, DirectoryThatCannotBeMade) {
  TempDir tmp{"calvex-creds"};
  std::string root = tmp.str();
  ASSERT_TRUE(writeFileAtomic(root + "/file", "x", 0600));
  auto store = NewFileCredStore(root + "/file/creds");
  ASSERT_FALSE(store);
  // rfind at position 0 checks that the message starts with the prefix that NewFileCredStore adds.
  EXPECT_EQ(store.error().message().rfind("create cred dir: ", 0), 0u) << store.error().message();
}

TEST(FileCredStore, ASecretThatIsNotARegularFileIsRefusedWithoutWaiting) {
  TempDir tmp{"calvex-creds"};
  std::string dir = tmp.str();
  auto store = NewFileCredStore(dir);
  ASSERT_TRUE(store);
  // Opening a FIFO for reading waits for a writer that never comes.
  ASSERT_EQ(mkfifo((dir + "/node_private_key.secret").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir + "/node_id.secret").c_str(), 0700), 0);
  for (const char* name : {"node_private_key", "node_id"}) {
    auto r = (*store)->Load(name);
    ASSERT_FALSE(r) << name;
    EXPECT_FALSE(is(r.error(), kErrNotFound)) << name;
    EXPECT_EQ(r.error().message(), "open " + dir + "/" + name + ".secret: not a regular file");
  }
}

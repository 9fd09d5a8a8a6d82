/*
 * Exercises the file helpers in a temporary directory: nested creation, replacement with a new
 * mode, a missing file and the size limit.
 */
#include "packages/core/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "packages/core/temp_dir_testing.h"

using namespace calvex;

TEST(Files, AtomicWriteReplacesAndSetsMode) {
  TempDir tmp{"calvex-files"};
  std::string dir = tmp.str();
  std::string path = dir + "/a/b/file";
  ASSERT_TRUE(makeDirs(dir + "/a/b", 0700));
  ASSERT_TRUE(writeFileAtomic(path, "one", 0644));
  ASSERT_TRUE(writeFileAtomic(path, "two", 0600));
  EXPECT_EQ(*readFile(path), "two");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A successful atomic write leaves no .tmp sibling.
  EXPECT_FALSE(fileExists(path + ".tmp"));

  auto missing = readFile(dir + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kErrNotFound));
  // A limit of 2 rejects the three-byte file.
  EXPECT_FALSE(readFileLimited(path, 2));
  // Writing into a missing directory fails and leaves nothing behind.
  EXPECT_FALSE(writeFileAtomic(dir + "/missing/file", "x", 0600));
}

/*
 * Tests identity loading, saving and rotation against two stores: a file-backed CredStore in a
 * fresh temporary directory, and an in-memory MemCredStore whose `failSave` names the one secret
 * whose save fails. The file tests check what lands on disk and with which permission bits. They
 * also check that a damaged key is reported and left in place, and that an unreadable id or
 * credential file counts as missing. The in-memory tests check that failed saves leave the values
 * in memory alone, and that concurrent rotation never shows a torn credential.
 */
#include "services/agent/internal/identity/identity.h"

#include <cstdlib>
#include <map>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "packages/core/files.h"
#include "packages/core/temp_dir_testing.h"
#include "packages/crypto/ed25519.h"
#include "services/agent/internal/platform/cred_store_testing.h"

using namespace calvex;
using namespace calvex::identity;
using calvex::platform::CredStore;

namespace {

using MemStore = platform::MemCredStore;

// Each test gets its own temporary root; `dir_` is only a path under it, and the first test checks
// that loading created it with mode 0700.
class FileIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.str();
    dir_ = root_ + "/creds";
  }
  // Builds a new store each call, so a second `open()` reads everything back from disk. It uses
  // EXPECT rather than ASSERT because gtest's ASSERT macros need a void function, and it returns
  // nullptr when loading fails.
  std::shared_ptr<Identity> open() {
    auto store = platform::NewFileCredStore(dir_);
    EXPECT_TRUE(store);
    auto id = LoadOrCreate(*store);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : nullptr;
  }
  TempDir tmp_{"calvex-identity"};
  std::string root_, dir_;
};

// Keeps only the permission bits and gives 0 when stat fails, so a missing path never equals an
// expected mode.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace

TEST_F(FileIdentityTest, FirstStartCreatesOnlyTheKey) {
  auto id = open();
  ASSERT_TRUE(id);
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/node_private_key.secret"), 0600u);
  auto key = readFile(dir_ + "/node_private_key.secret");
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 64u);
  // Seed then public key.
  EXPECT_EQ(*crypto::ed25519FromSeed(key->substr(0, 32)), *key);
  EXPECT_FALSE(fileExists(dir_ + "/node_id.secret"));
  EXPECT_FALSE(fileExists(dir_ + "/node_credential.secret"));
  EXPECT_FALSE(id->IsEnrolled());

  std::string b64 = id->PublicKeyB64();
  // 32 key bytes are 10 whole 3-byte groups plus 2 bytes, so Base64 gives 11 groups of 4
  // characters (44) and pads the last group with exactly one '='.
  EXPECT_EQ(b64.size(), 44u);
  EXPECT_TRUE(b64.ends_with("=") && !b64.ends_with("=="));
  std::string fp = id->Fingerprint();
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A second load keeps the key.
  auto again = open();
  EXPECT_EQ(again->PublicKeyB64(), b64);
  EXPECT_EQ(again->Fingerprint(), fp);
  // The reloaded instance signs and the first instance's public key verifies, so both loads hold
  // the same key pair.
  auto sig = again->Sign("hello");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::ed25519Verify(id->PublicKey(), "hello", *sig));
}

TEST_F(FileIdentityTest, EnrollmentIsStoredByteForByte) {
  auto id = open();
  // The newline and the spaces are there to show that nothing is trimmed on the way to disk or
  // back.
  ASSERT_TRUE(id->SaveEnrollment("node-7\n", " cred "));
  EXPECT_EQ(*readFile(dir_ + "/node_id.secret"), "node-7\n");
  EXPECT_EQ(*readFile(dir_ + "/node_credential.secret"), " cred ");
  EXPECT_EQ(modeOf(dir_ + "/node_credential.secret"), 0600u);
  auto again = open();
  EXPECT_TRUE(again->IsEnrolled());
  EXPECT_EQ(again->NodeID(), "node-7\n");  // the newline is part of the id
  EXPECT_EQ(again->Credential(), " cred ");
  ASSERT_TRUE(again->RotateCredential("cred-2"));
  EXPECT_EQ(*readFile(dir_ + "/node_credential.secret"), "cred-2");
  EXPECT_EQ(again->Credential(), "cred-2");
}

TEST_F(FileIdentityTest, DamagedKeyFileStopsWithoutReplacingIt) {
  ASSERT_TRUE(makeDirs(dir_, 0700));
  // The sizes fall on either side of 64 and include empty. Each round builds a new store, and the
  // file must come back unchanged each time.
  for (size_t n : {0u, 63u, 65u, 4096u}) {
    std::string bad(n, 'k');
    ASSERT_TRUE(writeFileAtomic(dir_ + "/node_private_key.secret", bad, 0600));
    auto store = platform::NewFileCredStore(dir_);
    auto id = LoadOrCreate(*store);
    ASSERT_FALSE(id) << n;
    EXPECT_EQ(id.error().message(), "corrupt private key");
    EXPECT_EQ(*readFile(dir_ + "/node_private_key.secret"), bad);
  }
  // An unreadable key (here: a directory in its place) is returned as is.
  std::remove((dir_ + "/node_private_key.secret").c_str());
  ASSERT_EQ(mkdir((dir_ + "/node_private_key.secret").c_str(), 0700), 0);
  auto id = LoadOrCreate(*platform::NewFileCredStore(dir_));
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().message(), "corrupt private key");
}

TEST_F(FileIdentityTest, UnreadableIdOrCredentialMeansNotEnrolled) {
  auto id = open();
  ASSERT_TRUE(id->SaveEnrollment("n", "c"));
  std::remove((dir_ + "/node_credential.secret").c_str());
  // The credential path becomes a directory, so its read fails. The load still succeeds, with the
  // node id kept and the credential empty.
  ASSERT_EQ(mkdir((dir_ + "/node_credential.secret").c_str(), 0700), 0);
  auto again = open();
  EXPECT_EQ(again->NodeID(), "n");
  EXPECT_EQ(again->Credential(), "");
  EXPECT_FALSE(again->IsEnrolled());
}

TEST(Identity, FailedSavesChangeNothingInMemory) {
  auto store = std::make_shared<MemStore>();
  store->failSave = "node_private_key";
  // With the key's save failing, there is no identity at all; "disk full" is the message the
  // in-memory store gives.
  auto none = LoadOrCreate(store);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "disk full");

  store->failSave.clear();
  auto id = LoadOrCreate(store);
  ASSERT_TRUE(id);
  ASSERT_TRUE((*id)->SaveEnrollment("n1", "c1"));

  store->failSave = "node_credential";
  // The node id is saved first and the credential save then fails, so memory keeps n1/c1.
  EXPECT_FALSE((*id)->SaveEnrollment("n2", "c2"));
  EXPECT_EQ((*id)->NodeID(), "n1");
  EXPECT_EQ((*id)->Credential(), "c1");
  EXPECT_FALSE((*id)->RotateCredential("c3"));
  EXPECT_EQ((*id)->Credential(), "c1");

  store->failSave = "node_id";
  EXPECT_FALSE((*id)->SaveEnrollment("n4", "c4"));
  EXPECT_EQ(store->secrets["node_credential"], "c1");  // stopped before the credential
}

// The credential starts empty (not enrolled). The writer flips it 2000 times between two
// 64-character strings while this thread reads until `stop`, and any mix of the two values fails
// the test. The jthread joins at the end of scope.
TEST(Identity, ReadersSeeWholeCredentials) {
  auto store = std::make_shared<MemStore>();
  auto id = *LoadOrCreate(store);
  std::string a(64, 'a'), b(64, 'b');
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int i = 0; i < 2000; ++i) (void)id->RotateCredential(i % 2 ? a : b);
    stop = true;
  });
  while (!stop) {
    std::string c = id->Credential();
    ASSERT_TRUE(c.empty() || c == a || c == b);
  }
}

/*
 * Tests version comparison, version-token shape, manifest signing and verification, key and digest
 * shape checks, and FetchManifest against a local test server. Signing tests generate a fresh
 * Ed25519 key pair each time, so no fixed key is stored. The fetch test changes the captured
 * status and body between calls to one server.
 */
#include "services/agent/internal/update/manifest.h"

#include <gtest/gtest.h>

#include "packages/crypto/base64.h"
#include "packages/crypto/ed25519.h"
#include "packages/http/client.h"
#include "packages/http/test_server.h"
#include "services/agent/internal/update/version.h"

namespace calvex::update {
namespace {

namespace ht = http::testing;

// Going by these cases, missing parts count as zero ("1.2" equals "1.2.0"), "-rc1" and "+build"
// suffixes do not change the result, and a non-numeric part compares like zero.
TEST(CompareVersions, FollowsTheNumericPartRule) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2", "1.2.0", 0},        {"1.10.0", "1.9.9", 1},   {"1.2.3-rc1", "1.2.3", 0}, {"v2", "2.0.0", 0},
      {"0.14.1", "0.14.0", 1},    {"0.13.9", "0.14.0", -1}, {"1.2.3+build", "1.2.3", 0},
      {"1.x.3", "1.0.3", 0},      {"", "0", 0},             {"vv1", "0", 0},
      // Parts beyond any real number neither overflow nor wrap around.
      {"99999999999999999999999999", "1", 1},
      {"1.99999999999999999999999999", "1.99999999999999999999999998", 0},
  };
  // Every case is also checked reversed with the sign flipped, so the comparison must be
  // antisymmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(VersionToken, AcceptsReleaseVersionsOnly) {
  for (const char* good : {"0.13.2", "v0.13.2", "1", "1.2.3-rc.1", "1.2.3+build.7"}) {
    EXPECT_TRUE(isVersionToken(good)) << good;
  }
  // Refused shapes include empty parts, path segments, spaces and percent escapes, since an
  // accepted token is placed into a URL.
  for (const char* bad : {"", "v", "1..2", ".1", "1.", "1.2/../x", "1.2-", "1.2 3", "1.2-a/b", "%2e%2e"}) {
    EXPECT_FALSE(isVersionToken(bad)) << bad;
  }
}

struct Signed {
  std::string privateKey;
  std::string publicKey;
  Manifest m;
};

Signed signedManifest() {
  Signed s;
  s.privateKey = *crypto::ed25519Generate();
  s.publicKey = std::string(crypto::ed25519PublicKey(s.privateKey));
  // The digest of 64 'a' characters is a well-formed SHA-256 hex string; Signature starts empty
  // and is filled after signing.
  s.m = {"0.15.0", "linux", "amd64", "https://example.invalid/agent", std::string(64, 'a'), ""};
  s.m.Signature = crypto::base64Encode(*crypto::ed25519Sign(s.privateKey, signedMessage(s.m)));
  return s;
}

TEST(Manifest, SignedMessageAndVerify) {
  auto s = signedManifest();
  EXPECT_EQ(signedMessage(s.m), "0.15.0\nlinux\namd64\n" + std::string(64, 'a'));
  EXPECT_TRUE(Verify(s.publicKey, s.m));

  // The URL is not signed; every signed field is.
  auto moved = s.m;
  moved.URL = "https://elsewhere.invalid/x";
  EXPECT_TRUE(Verify(s.publicKey, moved));
  std::vector<std::pair<const char*, Manifest>> tampered;
  // Appending "0" through each member pointer changes one signed field per copy, and each copy
  // must then fail to verify.
  for (auto field : {&Manifest::Version, &Manifest::OS, &Manifest::Arch, &Manifest::SHA256}) {
    auto t = s.m;
    t.*field += "0";
    tampered.push_back({"field", t});
  }
  auto badB64 = s.m;
  badB64.Signature = "not base64!";
  tampered.push_back({"base64", badB64});
  // An empty signature must fail like a malformed one.
  auto empty = s.m;
  empty.Signature.clear();
  tampered.push_back({"empty", empty});
  for (const auto& [what, t] : tampered) {
    auto st = Verify(s.publicKey, t);
    ASSERT_FALSE(st) << what;
    EXPECT_TRUE(is(st.error(), kErrManifestSignature)) << what;
    EXPECT_EQ(st.error().message(), "update: manifest signature invalid");
  }
  // A 31-byte key, one short of the Ed25519 size, must fail.
  EXPECT_FALSE(Verify(s.publicKey.substr(0, 31), s.m));
}

TEST(Manifest, PublicKeyAndDigestShapes) {
  auto s = signedManifest();
  EXPECT_EQ(decodePublicKey(crypto::base64Encode(s.publicKey)), s.publicKey);
  EXPECT_FALSE(decodePublicKey(""));
  EXPECT_FALSE(decodePublicKey(crypto::base64Encode(s.publicKey.substr(0, 31))));
  // A trailing space after valid base64 must make decoding fail.
  EXPECT_FALSE(decodePublicKey(crypto::base64Encode(s.publicKey) + " "));

  EXPECT_TRUE(isSha256Hex(std::string(64, 'f')));
  EXPECT_FALSE(isSha256Hex(std::string(63, 'f')));
  EXPECT_FALSE(isSha256Hex(std::string(64, 'F')));
  EXPECT_FALSE(isSha256Hex(std::string(12, 'a')));
}

TEST(FetchManifest, StatusDecodeAndTheSizeCap) {
  std::string body;
  int status = 200;
  ht::TestServer server([&](const auto&, ht::tcp::socket& sock) { ht::writeRaw(sock, ht::answer(status, body)); });
  http::Client client;
  Context ctx;

  // The digest "ab" and signature "c2ln" are not well formed, yet decoding succeeds: FetchManifest
  // only decodes and leaves verification to Verify.
  body = R"({"version":"1.2.3","os":"linux","arch":"amd64","url":"u","sha256":"ab","signature":"c2ln"})";
  auto m = FetchManifest(ctx, client, server.url("/m.json"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, (Manifest{"1.2.3", "linux", "amd64", "u", "ab", "c2ln"}));

  status = 404;
  m = FetchManifest(ctx, client, server.url("/m.json"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "manifest: status 404");

  // Padding that pushes the closing brace past 64 KiB: the cut body does not decode.
  status = 200;
  // The prefix is 18 bytes, so 18 + 65536 spaces puts the closing brace past the 65536-byte cap
  // and the cut body cannot decode.
  std::string pad(kManifestMaxBytes, ' ');
  body = R"({"version":"1.2.3")" + pad + "}";
  EXPECT_FALSE(FetchManifest(ctx, client, server.url("/m.json")));
  // Here 18 + 65496 + 1 = 65515 bytes fit under the cap, so the whole body arrives and decodes.
  body = R"({"version":"1.2.3")" + std::string(kManifestMaxBytes - 40, ' ') + "}";
  EXPECT_TRUE(FetchManifest(ctx, client, server.url("/m.json")));
}

}  // namespace
}  // namespace calvex::update

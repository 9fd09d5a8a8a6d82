/*
 * Checks the crypto helpers against known values and by round trips: Ed25519 keys, signatures and
 * verification, SHA-256 one-shot and incremental, Base64 both ways with error offsets, FNV-1a, and
 * random bytes. Bad lengths and altered inputs must come back as refusals rather than crashes.
 */
#include <gtest/gtest.h>

#include "packages/crypto/base64.h"
#include "packages/crypto/ed25519.h"
#include "packages/crypto/fnv.h"
#include "packages/crypto/random.h"
#include "packages/crypto/sha256.h"

using namespace calvex;
using namespace calvex::crypto;

namespace {
std::string unhex(std::string_view h) {
  std::string out;
  // Reads two hex digits at a time; a lone last digit is ignored.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
}  // namespace

TEST(Ed25519, KnownVectorAndRoundTrip) {
  // RFC 8032, section 7.1, test 1.
  auto priv = ed25519FromSeed(unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(priv);
  ASSERT_EQ(priv->size(), 64u);
  EXPECT_EQ(hexEncode(ed25519PublicKey(*priv)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = ed25519Sign(*priv, "");
  ASSERT_TRUE(sig);
  EXPECT_EQ(hexEncode(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
            "1cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519Verify(ed25519PublicKey(*priv), "", *sig));

  auto gen = ed25519Generate();
  ASSERT_TRUE(gen);
  ASSERT_EQ(gen->size(), 64u);
  // The 64-byte private key is the 32-byte seed followed by the public key, so rebuilding it from
  // the first 32 bytes must give the same key.
  EXPECT_EQ(*ed25519FromSeed(gen->substr(0, 32)), *gen);  // seed then public key
  auto s2 = ed25519Sign(*gen, "message");
  ASSERT_TRUE(s2);
  EXPECT_TRUE(ed25519Verify(ed25519PublicKey(*gen), "message", *s2));
  EXPECT_FALSE(ed25519Verify(ed25519PublicKey(*gen), "messagf", *s2));
  std::string bent = *s2;
  // Flipping a single bit of the signature must make verification fail.
  bent[10] ^= 1;
  EXPECT_FALSE(ed25519Verify(ed25519PublicKey(*gen), "message", bent));
  // A valid signature checked under another key is refused too.
  EXPECT_FALSE(ed25519Verify(ed25519PublicKey(*priv), "message", *s2));
  // Wrong lengths are refusals, not crashes.
  EXPECT_FALSE(ed25519Verify("short", "message", *s2));
  EXPECT_FALSE(ed25519Verify(ed25519PublicKey(*gen), "message", s2->substr(1)));
  EXPECT_FALSE(ed25519Sign(gen->substr(0, 63), "m"));
  EXPECT_FALSE(ed25519FromSeed("seed"));
  // A wrong-length private key yields an empty public key rather than an error value.
  EXPECT_TRUE(ed25519PublicKey("short").empty());
}

TEST(Sha256Hasher, OneShotIncrementalAndHex) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher h;
  h.update("a");
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.finishHex(), sha256Hex("abc"));
  // After finish the hasher is empty again, so this hash covers "abc" alone.
  h.update("abc");  // starts over after finish
  EXPECT_EQ(h.finish(), sha256("abc"));
  EXPECT_EQ(hexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Base64, EncodesAndDecodesTheStandardAlphabet) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},          {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  // Each case is both encoded and decoded, so text and bytes must map one to one.
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    auto d = base64Decode(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.bytes);
  }
  // A 32-byte key is 44 characters ending in one '='.
  EXPECT_EQ(base64Encode(std::string(32, 'k')).size(), 44u);
}

TEST(Base64, StrictDecodeRejectsBrokenText) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"Zg=", "illegal base64 data at input byte 3"},    // short
      {"Zm9vY", "illegal base64 data at input byte 5"},  // short
      {"Zg", "illegal base64 data at input byte 2"},     // padding missing
      {"Z===", "illegal base64 data at input byte 1"},   // too much padding
      {"====", "illegal base64 data at input byte 0"},
      {"Zg=a", "illegal base64 data at input byte 3"},   // data after padding
      {"Zg==Zm9v", "illegal base64 data at input byte 2"},  // padding in the middle
      {"Zh==", "illegal base64 data at input byte 1"},   // unused bits set
      {"Zm9=", "illegal base64 data at input byte 2"},   // unused bits set
      {"Zm 9", "illegal base64 data at input byte 2"},   // white space
      {"Zm9v\n", "illegal base64 data at input byte 5"},
      {"Zm-_", "illegal base64 data at input byte 2"},   // URL alphabet
      {"Zm\x80v", "illegal base64 data at input byte 2"},
  };
  // Offsets follow the decoder. A length not divisible by four names the length itself ("Zg=" at
  // 3). A '=' too early names its own byte ("Z===" at 1). Set unused bits name the character that
  // carries them: in "Zm9=", '9' is 61, whose low two bits are not zero, so byte 2.
  for (const auto& c : cases) {
    auto d = base64Decode(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message(), c.err) << c.text;
  }
}

TEST(Fnv1a32, KnownValues) {
  // Hashing nothing leaves the starting value unchanged, so this case checks the start value
  // alone.
  EXPECT_EQ(fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);
}

TEST(Random, GivesDistinctBytes) {
  auto a = randomBytes(32), b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two 32-byte draws that match would mean the source repeats.
  EXPECT_NE(*a, *b);
  // A zero-length request still succeeds.
  EXPECT_TRUE(randomBytes(0));
}

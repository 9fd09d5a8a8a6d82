/*
 * Tests the agent-output decoders and the date parser in records.h. It checks lenient decoding of
 * missing, null and unknown keys, whole-decode failure on bad output, UTF-8 validation, and RFC
 * 3339 parsing, including round-tripping what formatRFC3339Nano writes.
 */
#include "menubar/core/records.h"

#include <gtest/gtest.h>

#include "packages/core/timefmt.h"

namespace calvex::menubar {
namespace {

using namespace std::chrono;

TEST(RecordsTest, StatusDecodesLenientlyAndWholly) {
  // Missing keys take their defaults, null models are empty, unknown keys
  // (hardware among them) are ignored.
  auto s = decodeOutput<AgentStatus>(R"({"version":"0.14.0","connected":true,"models":null,
      "hardware":{"ram_mb":1},"future_key":[1,2]})");
  // Keys that are absent ("enrolled", "connected_since", "inflight") keep their defaults, and
  // "hardware" and "future_key" are ignored.
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->version, "0.14.0");
  EXPECT_TRUE(s->connected);
  EXPECT_FALSE(s->enrolled);
  EXPECT_TRUE(s->models.empty());
  EXPECT_FALSE(s->connectedSince);
  EXPECT_EQ(s->inflight, 0);

  auto full = decodeOutput<AgentStatus>(R"({"version":"1","enrolled":true,"node_id":"n","connected":true,
      "connected_since":"2026-05-01T10:20:30Z","hub_url":"wss://h","engine":"echo","models":["a","b"],
      "started_at":"2026-05-01T10:00:00Z","last_error":"e","inflight":3,"update_target":"2"})");
  ASSERT_TRUE(full);
  // The aggregate initialiser follows AgentStatus's declaration order, so every field is compared
  // at once.
  EXPECT_EQ(*full, (AgentStatus{"1", true, "n", true, "2026-05-01T10:20:30Z", "wss://h", "echo", {"a", "b"},
                                "2026-05-01T10:00:00Z", "e", 3, "2"}));
}

TEST(RecordsTest, AccountCurrencyIsUSDWhenMissingOrNull) {
  EXPECT_EQ(AccountInfo{}.currency, "USD");
  EXPECT_EQ(decodeOutput<AccountInfo>(R"({"earned_today_micros":5})")->currency, "USD");
  // A null currency keeps the "USD" default, the same as a missing key.
  EXPECT_EQ(decodeOutput<AccountInfo>(R"({"currency":null})")->currency, "USD");
  EXPECT_EQ(decodeOutput<AccountInfo>(R"({"currency":"EUR"})")->currency, "EUR");
}

TEST(RecordsTest, CatalogReadsOnlyTheNodesModels) {
  // "offered" is not part of NodeCatalog and is ignored, and the second entry takes defaults for
  // every key except local_id.
  auto c = decodeOutput<NodeCatalog>(R"({"data":[{"local_id":"l","canonical_id":"c","display_name":"d",
      "valid":true,"loaded":true},{"local_id":"m"}],"offered":[{"canonical_id":"x","size_mb":1}]})");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->models.size(), 2u);
  EXPECT_EQ(c->models[0], (NodeModel{"l", "c", "d", true, true}));
  EXPECT_EQ(c->models[1], (NodeModel{"m", "", "", false, false}));
}

TEST(RecordsTest, BrokenOutputFailsToDecode) {
  const char* broken[] = {
      "",                              // no output at all
      "error: could not reach",        // not JSON
      R"({"connected": tru)",          // cut short
      R"({"connected":"yes"})",        // wrong type
      R"({"inflight":1.5})",           // not an integer
      R"({"version":"0.14"} trailing)",  // more after the value
      "{\"version\":\"\xff\"}",        // not UTF-8
      "[]",                            // not an object
  };
  // Each entry must fail as a whole, not yield a partly filled status.
  for (const char* b : broken) EXPECT_FALSE(decodeOutput<AgentStatus>(b)) << b;
  // No coercion happens, so a numeric string for an integer field fails the decode.
  EXPECT_FALSE(decodeOutput<ServiceStatus>(R"({"pid":"4242"})"));
  // "data" must be an array, so an object fails.
  EXPECT_FALSE(decodeOutput<NodeCatalog>(R"({"data":{}})"));
}

TEST(RecordsTest, Utf8Validation) {
  EXPECT_TRUE(validUtf8("plain · text ✓ 𝄞"));
  EXPECT_FALSE(validUtf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(validUtf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(validUtf8("\xe2\x82"));          // cut short
  EXPECT_FALSE(validUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

// Builds a UTC time from calendar fields, cast to WallTime's duration so it compares exactly with
// parser results.
TEST(RecordsTest, ConnectionTimes) {
  auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return time_point_cast<WallTime::duration>(sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s));
  };
  // base is 08:20:30 UTC, which most cases reach through different offsets or fraction lengths.
  WallTime base = at(2026, 5, 1, 8, 20, 30);
  struct Case {
    const char* text;
    std::optional<WallTime> want;
  } cases[] = {
      {"2026-05-01T10:20:30+02:00", base},
      {"2026-05-01T08:20:30Z", base},
      {"2026-05-01t08:20:30z", base},
      {"2026-05-01T10:20:30.123456789+02:00", base + nanoseconds(123456789)},
      {"2026-05-01T10:20:30.5+02:00", base + milliseconds(500)},
      {"2026-05-01T10:20:30.1234567891234+02:00", base + nanoseconds(123456789)},
      {"2026-05-01T03:50:30-04:30", base},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"", std::nullopt},
      {"2026-05-01T10:20:30", std::nullopt},        // no zone
      {"2026-05-01 10:20:30Z", std::nullopt},       // space
      {"2026-05-01T10:20:30.Z", std::nullopt},      // empty fraction
      {"2026-02-29T10:20:30Z", std::nullopt},       // no such day
      {"2026-05-01T24:00:00Z", std::nullopt},
      {"2026-05-01T10:20:30+0200", std::nullopt},
      {"2026-05-01T10:20:30Z ", std::nullopt},
      {"yesterday", std::nullopt},
      {"1970-01-01T00:00:00Z", WallTime{}},
      {"0026-02-28T23:59:59.5-00:30", std::nullopt},  // beyond the clock's range
      {"9999-12-31T23:59:59Z", std::nullopt},
  };
  // Cases past the year limit fail through parseRFC3339's range check, not through the field
  // checks.
  for (const auto& c : cases) EXPECT_EQ(parseRFC3339(c.text), c.want) << c.text;

  // What the agent writes reads back.
  WallTime t = base + nanoseconds(42);
  // Writing with a +01:00 offset and 42 ns, then parsing, must give back the same instant.
  EXPECT_EQ(parseRFC3339(formatRFC3339Nano(t, 3600)), t);
  AgentStatus s;
  // Both an unset and an empty connectedSince give nullopt.
  EXPECT_FALSE(connectedSinceDate(s));
  s.connectedSince = "";
  EXPECT_FALSE(connectedSinceDate(s));
  s.connectedSince = "2026-05-01T08:20:30Z";
  EXPECT_EQ(connectedSinceDate(s), base);
}

}  // namespace
}  // namespace calvex::menubar

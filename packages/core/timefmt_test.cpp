/*
 * Checks the time formatter, the JSON string escaper and the path helpers against fixed inputs.
 * Each table pairs an input with its exact expected text, so a change in rounding, escaping or
 * path cleaning shows up as a single failing case.
 */
#include "packages/core/timefmt.h"

#include <gtest/gtest.h>

#include "packages/core/jsonstr.h"
#include "packages/core/pathutil.h"

using namespace calvex;

namespace {
// Adds the nanoseconds to the seconds, so at(-1, 999999999) is one nanosecond before the epoch.
WallTime at(int64_t sec, int64_t nsec) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(sec) +
                                                                 std::chrono::nanoseconds(nsec)));
}
}  // namespace

TEST(TimeFormat, NanosecondsWithoutTrailingZerosAndZone) {
  struct Case {
    WallTime t;
    int offset;
    const char* want;
  } cases[] = {
      {at(0, 0), 0, "1970-01-01T00:00:00Z"},
      {at(1700000000, 123456789), 0, "2023-11-14T22:13:20.123456789Z"},
      {at(1700000000, 120000000), 0, "2023-11-14T22:13:20.12Z"},
      {at(1700000000, 1), 0, "2023-11-14T22:13:20.000000001Z"},
      {at(1700000000, 500000000), 3600, "2023-11-14T23:13:20.5+01:00"},
      {at(1700000000, 0), -(5 * 3600 + 30 * 60), "2023-11-14T16:43:20-05:30"},
      {at(951782400, 0), 0, "2000-02-29T00:00:00Z"},  // leap day
      {at(-1, 999999999), 0, "1969-12-31T23:59:59.999999999Z"},
      {at(9223372036, 854775807), 0, "2262-04-11T23:47:16.854775807Z"},
  };
  // The last case sums to 9223372036854775807 nanoseconds, the largest int64 count, so it checks
  // the top of that range. The -1 case checks that negative times round down to the earlier
  // second.
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339Nano(c.t, c.offset), c.want);
}

TEST(TimeFormat, LocalZoneUsesItsOffset) {
  WallTime t = at(1700000000, 5);
  // Passes in whatever zone the machine runs in, since both sides use the same offset.
  int off = localOffsetSeconds(t);
  EXPECT_EQ(formatRFC3339Nano(t), formatRFC3339Nano(t, off));
}

TEST(JSONString, EscapesLikeTheRestOfTheNetwork) {
  struct Case {
    std::string in;
    bool html;
    const char* want;
  } cases[] = {
      {"plain", false, "\"plain\""},
      {"q\"b\\", false, "\"q\\\"b\\\\\""},
      {"a\nb\rc\td", false, "\"a\\nb\\rc\\td\""},
      {std::string("\x01\x1f\b\f", 4), false, "\"\\u0001\\u001f\\u0008\\u000c\""},
      {std::string("nul\0x", 5), false, "\"nul\\u0000x\""},
      {"<a&b>", false, "\"<a&b>\""},
      {"<a&b>", true, "\"\\u003ca\\u0026b\\u003e\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", false, "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad\xFFx", false, "\"bad\\ufffdx\""},
      {"trunc\xE2\x82", false, "\"trunc\\ufffd\\ufffd\""},
      {"over\xC0\xAF", false, "\"over\\ufffd\\ufffd\""},
      {"surr\xED\xA0\x80", false, "\"surr\\ufffd\\ufffd\\ufffd\""},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", false, "\"ls\\u2028ps\\u2029\""},
      {"\x7f", false, "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJSONString(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Paths, CleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},         {"a//b/", "a/b"},     {"/a/./b/../c", "/a/c"},
      {"../a", "../a"},   {"/../a", "/a"},    {"a/..", "."},        {"a/../../b", "../b"},
  };
  // ".." above the root is dropped, as in "/../a", but kept at the front of a relative path, as in
  // "a/../../b". An empty path cleans to ".".
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("/home/u/", "calvex"), "/home/u/calvex");
  EXPECT_EQ(joinPath("/x//", "models"), "/x/models");
  EXPECT_EQ(joinPath("rel", "calvex"), "rel/calvex");
  EXPECT_EQ(joinPath("", "a"), "a");
  EXPECT_EQ(dirOf("/opt/ls/llama-server"), "/opt/ls");
  EXPECT_EQ(dirOf("/llama-server"), "/");
  // A name without a slash has no directory part, so it gives "", while a file at the root gives
  // "/".
  EXPECT_EQ(dirOf("llama-server"), "");
}

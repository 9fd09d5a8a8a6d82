/*
 * Table tests for the duration parser, the formatter and the bounded conversion. Each table lists
 * inputs with the expected value or the exact error text, and a loop checks every row. The
 * formatting table also parses each expected string back, so formatting and parsing are checked to
 * agree, including at both int64 nanosecond limits. The bounded cases pin how counts outside a
 * range are clamped to its minimum or maximum.
 */
#include "packages/core/duration.h"

#include <gtest/gtest.h>

using namespace calvex;
using namespace std::chrono_literals;

// Rows cover signs on zero, fractions with no digit on one side, both spellings of micro and mixed
// units. They also cover the exact extremes: 2562047*3600 + 47*60 + 16 = 9223372036 s, which with
// .854775807 gives INT64_MAX nanoseconds.
TEST(Duration, ParsesTheConfiguredSyntax) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"5.s", 5s},
      {"-1m", -1min},
      {"+2ms", 2ms},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},  // micro sign
      {"3\xCE\xBCs", 3us},  // Greek mu
      {"7ns", 7ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"1.000000001s", 1000000001ns},
      {"2562047h47m16.854775807s", Duration(INT64_MAX)},
      {"-2562047h47m16.854775808s", Duration(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.in);
    // ASSERT stops at the first failing row and prints its error text, because the next line
    // dereferences r.
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

// Each row also pins the message text. A bare nonzero number needs a unit. A leading space is
// invalid, while a trailing one becomes part of the unit. One nanosecond past INT64_MAX (...808s),
// or 3000000h (1.08e19 ns), is rejected as invalid rather than wrapping.
TEST(Duration, RejectsBrokenInput) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},  // no unit: not a duration
      {"1", "time: missing unit in duration \"1\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"1h-1m", "time: unknown unit \"h-\" in duration \"1h-1m\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"99999999999999999999h", "time: invalid duration \"99999999999999999999h\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

// 1100ns prints as 1.1µs, and an hour or more always prints all of h, m and s, as in 6h0m0s. Each
// expected string must parse back to the original count.
TEST(Duration, FormatsLikeItParses) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {3300ms, "3.3s"},
      {-4s, "-4s"},
      {90min, "1h30m0s"},
      {6h, "6h0m0s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.d), c.want);
    auto back = parseDuration(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(back->count(), c.d.count()) << c.want;
  }
}

// boundedDuration<Unit>(n, lo, hi) reads n in Unit and clamps the result to [lo, hi]. INT64_MAX /
// 1000000 + 1 ms is one past what fits as nanoseconds, yet it must still clamp to 5min. Negative
// counts clamp to the minimum.
TEST(Duration, BoundedCountsNeverOverflow) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    int64_t n;
    Duration want;
  } cases[] = {
      {2500, 2500ms},
      {INT64_MAX, 5min},
      {INT64_MAX / 1000000 + 1, 5min},  // would wrap as nanoseconds
      {INT64_MIN, 1s},
      {-1, 1s},
      {1000, 1s},
      {300000, 5min},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((boundedDuration<milliseconds>(c.n, 1s, 5min)), c.want) << c.n;
  }
  // With seconds as the unit, INT64_MAX clamps to the 1h maximum, and 90 lies inside the range so
  // it passes through as 90s.
  EXPECT_EQ((boundedDuration<seconds>(INT64_MAX, 1s, 1h)), Duration(1h));
  EXPECT_EQ((boundedDuration<seconds>(90, 1s, 1h)), Duration(90s));
}

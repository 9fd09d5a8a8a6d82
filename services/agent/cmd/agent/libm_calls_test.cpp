// The program's own fegetround/fesetround and its forwarding floor, pow,
// frexp and modf (libm_calls.cpp) against the maths library's.
#if defined(__linux__) && defined(__x86_64__)

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace {

void* libm() {
  static void* h = ::dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  return h;
}

template <class F>
F theirs(const char* name) {
  return reinterpret_cast<F>(::dlsym(libm(), name));
}

// The same bits, NaNs included.
void expectSame(double got, double want, double x) {
  EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << "x = " << x;
}

// What the current rounding direction does to arithmetic (1/3, which the
// compiler cannot fold) and to the C++ runtime's parsing of 0.1.
std::pair<uint64_t, uint64_t> rounded() {
  volatile double one = 1, three = 3;
  std::string_view text = "0.1";
  double parsed = 0;
  (void)std::from_chars(text.data(), text.data() + text.size(), parsed);
  return {std::bit_cast<uint64_t>(one / three), std::bit_cast<uint64_t>(parsed)};
}

struct RoundingGuard {
  int saved = std::fegetround();
  ~RoundingGuard() { std::fesetround(saved); }
};

TEST(LibmCalls, RoundingDirectionIsTheMathsLibrarys) {
  ASSERT_NE(libm(), nullptr);
  auto getRound = theirs<int (*)()>("fegetround");
  auto setRound = theirs<int (*)(int)>("fesetround");
  RoundingGuard guard;
  for (int mode : {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO, FE_TONEAREST}) {
    ASSERT_EQ(std::fesetround(mode), 0) << mode;
    EXPECT_EQ(getRound(), mode) << "set here, read by libm";
    auto ours = rounded();
    ASSERT_EQ(setRound(FE_TONEAREST), 0);
    ASSERT_EQ(setRound(mode), 0);
    EXPECT_EQ(std::fegetround(), mode) << "set by libm, read here";
    EXPECT_EQ(rounded(), ours) << mode;
  }
  // Directions that do not exist are refused and change nothing.
  ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
  for (int bad : {1, 0x1000, 0xc01, -1}) {
    EXPECT_NE(std::fesetround(bad), 0) << bad;
    EXPECT_NE(setRound(bad), 0) << bad;
    EXPECT_EQ(std::fegetround(), FE_UPWARD) << bad;
  }
}

TEST(LibmCalls, ForwardedFunctionsGiveTheMathsLibrarysResults) {
  ASSERT_NE(libm(), nullptr);
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> xs = {0.0, -0.0, 0.5, -0.5, 1.5, -2.5, 1e300, -1e-310, 4503599627370497.0, inf, -inf, nan};
  auto theirFloor = theirs<double (*)(double)>("floor");
  auto theirPow = theirs<double (*)(double, double)>("pow");
  auto theirFrexp = theirs<double (*)(double, int*)>("frexp");
  auto theirModf = theirs<double (*)(double, double*)>("modf");
  // Through pointers: the compiler must call the functions, not fold them.
  volatile auto ourFloor = &::floor;
  volatile auto ourPow = static_cast<double (*)(double, double)>(&::pow);
  volatile auto ourFrexp = &::frexp;
  volatile auto ourModf = &::modf;
  for (double x : xs) {
    expectSame(ourFloor(x), theirFloor(x), x);
    for (double y : {0.0, 0.5, 2.0, -3.0, 1.0 / 2.2, inf, nan}) expectSame(ourPow(x, y), theirPow(x, y), x);
    int e1 = 7, e2 = 7;
    expectSame(ourFrexp(x, &e1), theirFrexp(x, &e2), x);
    if (std::isfinite(x)) {
      EXPECT_EQ(e1, e2) << x;
    }
    double w1 = 0, w2 = 0;
    expectSame(ourModf(x, &w1), theirModf(x, &w2), x);
    expectSame(w1, w2, x);
  }
}

}  // namespace

#endif

#include "packages/lazyssl/lazyssl.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <fstream>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

using namespace calvex;

namespace {

bool mapped(std::string_view library) {
  std::ifstream f("/proc/self/maps");
  std::stringstream all;
  all << f.rdbuf();
  return all.str().find(library) != std::string::npos;
}

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

}  // namespace

// Every test here may be the first to call its functions: the first call of
// each goes through the binding path, later ones straight to OpenSSL.

TEST(LazySSL, NothingIsLoadedBeforeTheFirstCall) {
  if (!lazyssl::lazy()) GTEST_SKIP() << "OpenSSL is linked in this build";
  // A fresh process: this one may have called OpenSSL already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string lib = lazyssl::library();
        if (mapped(lib)) std::_Exit(2);
        if (OPENSSL_version_major() != OPENSSL_VERSION_MAJOR) std::_Exit(3);
        std::_Exit(mapped(lib) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LazySSL, ArgumentsAndResultsPassThrough) {
  ASSERT_TRUE(lazyssl::load());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(hex(md, len), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // A variadic function with a floating-point argument: the vector
  // registers and their count survive the first call's detour.
  ERR_clear_error();
  ERR_new();
  ERR_set_debug("file.c", 7, "fn");
  ERR_set_error(ERR_LIB_USER, 42, "%s %d %.2f %s", "one", 2, 3.25, "four");
  const char* data = nullptr;
  int flags = 0;
  unsigned long code = ERR_peek_last_error_data(&data, &flags);
  EXPECT_EQ(ERR_GET_REASON(code), 42);
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(data, "one 2 3.25 four");
  ERR_clear_error();
}

TEST(LazySSL, ThreadsBindingOneFunctionAtOnceAllReachIt) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<unsigned long> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = OpenSSL_version_num();
      });
    }
  }
  for (unsigned long v : got) EXPECT_EQ(v, got[0]);
  EXPECT_EQ(got[0] >> 28, static_cast<unsigned long>(OPENSSL_VERSION_MAJOR));
}

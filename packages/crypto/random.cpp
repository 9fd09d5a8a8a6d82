/*
 * Fills a string of the requested length from OpenSSL's RAND_bytes; n == 0 yields an empty string
 * without calling it, and counts above INT_MAX fail because RAND_bytes takes an int.
 */
#include "packages/crypto/random.h"

#include <climits>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace calvex::crypto {

Result<std::string> randomBytes(size_t n) {
  if (n > INT_MAX) return fail(errorf("random: {} bytes is too many at once", n));
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    ERR_clear_error();
    return fail(Error("random: the system random source failed"));
  }
  return out;
}

}  // namespace calvex::crypto

#include "packages/lazyssl/lazyssl.h"

#ifdef CALVEX_LAZY_OPENSSL

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

// The tables the generated stubs define.
extern "C" {
extern void* calvex_lazyssl_slots[];
extern const uint32_t calvex_lazyssl_count;
extern const uint32_t calvex_lazyssl_offsets[];
extern const char calvex_lazyssl_names[];
extern const char calvex_lazyssl_library[];
// Called by a stub whose slot is still empty (index in range, given by the
// stub itself); returns the function to jump to.
void* calvex_lazyssl_bind(uint32_t index);
}

namespace calvex::lazyssl {
namespace {

struct Handle {
  void* handle = nullptr;
  std::string error;
};

const Handle& opened() {
  static const Handle l = [] {
    Handle r;
    // Local: the program reaches the functions through its stubs only, and
    // libraries loaded later (libcurl) find the same copy by its name.
    r.handle = ::dlopen(calvex_lazyssl_library, RTLD_NOW | RTLD_LOCAL);
    if (!r.handle) {
      const char* e = ::dlerror();
      r.error = fmt::format("cannot load OpenSSL: {}", e ? e : calvex_lazyssl_library);
    }
    return r;
  }();
  return l;
}

[[noreturn]] void die(std::string_view what) {
  // No allocation beyond the message, no unwinding: this runs in place of
  // an OpenSSL function, on whatever thread called it.
  std::string line = fmt::format("error: {}\n", what);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

}  // namespace

bool lazy() { return true; }

Status load() {
  if (!opened().handle) return fail(Error(opened().error));
  return ok();
}

std::string library() { return calvex_lazyssl_library; }

}  // namespace calvex::lazyssl

extern "C" void* calvex_lazyssl_bind(uint32_t index) {
  using namespace calvex::lazyssl;
  if (index >= calvex_lazyssl_count) die("OpenSSL stub out of range");
  const Handle& l = opened();
  if (!l.handle) die(l.error);
  const char* name = calvex_lazyssl_names + calvex_lazyssl_offsets[index];
  void* fn = ::dlsym(l.handle, name);
  if (!fn) die(fmt::format("cannot load OpenSSL: {} has no {}", calvex_lazyssl_library, name));
  // Several threads may bind one function at once; they store the same
  // address.
  std::atomic_ref<void*>(calvex_lazyssl_slots[index]).store(fn, std::memory_order_release);
  return fn;
}

#else

namespace calvex::lazyssl {

bool lazy() { return false; }
Status load() { return ok(); }
std::string library() { return ""; }

}  // namespace calvex::lazyssl

#endif

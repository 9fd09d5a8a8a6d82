// The six functions the statically linked C++ runtime and libpng take from
// the C library's maths library (libm), defined in the program so that it
// does not need libm at start: mapping and relocating it is about a tenth
// of the page faults of a short command such as `agent ctl status`.
//
// fegetround and fesetround (the C++ runtime's floating-point to_chars and
// from_chars use them on every call) are the x87 control word and SSE
// control register operations themselves, as the C library does them on
// x86-64. floor, pow, frexp and modf are only called by libpng's colour
// code (image jobs); they load libm on their first call and forward to it.
//
// Linked into the statically linked agent on Linux x86-64 only, ahead of
// libpng and the C++ runtime, with --as-needed so that libm is no longer
// needed at all.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// The rounding-direction bits of the x87 control word; those of the SSE
// control register are the same bits shifted left by 3.
constexpr unsigned kRoundingMask = 0xc00;

[[noreturn]] void die(const char* what) {
  // In place of a maths function, on any thread: no allocation, no unwinding.
  const char* prefix = "error: cannot load libm.so.6: ";
  (void)!::write(STDERR_FILENO, prefix, std::strlen(prefix));
  (void)!::write(STDERR_FILENO, what, std::strlen(what));
  (void)!::write(STDERR_FILENO, "\n", 1);
  std::_Exit(1);
}

void* libm() {
  static void* const handle = [] {
    void* h = ::dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      die(e ? e : "not found");
    }
    return h;
  }();
  return handle;
}

template <class F>
F find(const char* name) {
  void* f = ::dlsym(libm(), name);
  if (!f) die(name);
  return reinterpret_cast<F>(f);
}

}  // namespace

extern "C" {

int fegetround(void) {
  unsigned short cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw & kRoundingMask;
}

int fesetround(int round) {
  if ((static_cast<unsigned>(round) & ~kRoundingMask) != 0) return 1;
  unsigned short cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  cw = static_cast<unsigned short>((cw & ~kRoundingMask) | static_cast<unsigned>(round));
  __asm__ volatile("fldcw %0" : : "m"(cw));
  unsigned mxcsr;
  __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
  mxcsr = (mxcsr & ~(kRoundingMask << 3)) | (static_cast<unsigned>(round) << 3);
  __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
  return 0;
}

double floor(double x) {
  static const auto f = find<double (*)(double)>("floor");
  return f(x);
}

double pow(double x, double y) {
  static const auto f = find<double (*)(double, double)>("pow");
  return f(x, y);
}

double frexp(double x, int* exp) {
  static const auto f = find<double (*)(double, int*)>("frexp");
  return f(x, exp);
}

double modf(double x, double* whole) {
  static const auto f = find<double (*)(double, double*)>("modf");
  return f(x, whole);
}

}  // extern "C"

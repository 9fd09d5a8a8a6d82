// OpenSSL, loaded on first use.
//
// Where the build binds OpenSSL lazily (Linux on x86-64), programs do not
// link libssl and libcrypto at all: every function the two libraries export
// is a small stub in the program (stubs.sh) whose first call loads the
// shared library and finds the function. A process that never calls OpenSSL
// (`agent version`, `agent ctl status`) then pays nothing for it: no
// library to map, and none of the tens of thousands of relocations that a
// statically linked OpenSSL would need at every start. Elsewhere the
// libraries are linked as usual and load() has nothing to do.
//
// Threads: stubs and load() may be called from any thread; the library is
// loaded once.
#pragma once

#include <string>

#include "packages/core/result.h"

namespace calvex::lazyssl {

// Whether this build binds OpenSSL on first use.
bool lazy();

// Loads OpenSSL now, so that a missing library is an error here rather than
// the end of the process at the first call (a stub that cannot find its
// function writes "error: ..." to standard error and exits with status 1).
// Commands that will use TLS or keys call it first.
Status load();

// The shared library that is loaded ("" where linked as usual).
std::string library();

}  // namespace calvex::lazyssl

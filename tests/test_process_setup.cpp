// What every test program sets up before its tests, as the gateway's programs do at start
// (SysUtilsInit), compiled into each: OpenSSL without its exit-time clean-up, whose absence
// would let a worker ending after the last test leave its OpenSSL state to the leak checker.
#include "core/runtime.h"

namespace {

const bool openssl_ready = (vq::SkipOpenSslExitCleanup(), true);

}  // namespace

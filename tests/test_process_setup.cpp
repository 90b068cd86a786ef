// What every test program sets up before its tests, as the gateway's programs do at start
// (SysUtilsInit), compiled into each.
//
// OpenSSL without its exit-time clean-up: that clean-up drops the thread-exit hook that frees
// a thread's OpenSSL state, so a worker that ends while the process exits (a link poller's or
// the pool's, after the last test let its managers go) leaves that state behind, which the
// leak checker then reports. The programs leave the clean-up out for the same reason.
#include <openssl/crypto.h>

namespace {

const bool openssl_ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

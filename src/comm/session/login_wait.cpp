/*
 * Keeps one tick per thread: a scope swaps its own in and puts the outer one back when it ends, so
 * nested scopes must end in reverse order.
 */
#include "comm/session/login_wait.h"

#include <utility>

namespace vq {

namespace {

thread_local uint64_t t_login_input_since_ms = 0;

}  // namespace

TVqLoginWaitScope::TVqLoginWaitScope(uint64_t input_since_ms)
    : outer_(std::exchange(t_login_input_since_ms, input_since_ms)) {}

TVqLoginWaitScope::~TVqLoginWaitScope() { t_login_input_since_ms = outer_; }

uint64_t CurrentLoginInputSinceMs() { return t_login_input_since_ms; }

}  // namespace vq

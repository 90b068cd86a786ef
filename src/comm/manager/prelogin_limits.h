// What links that have not logged in yet may cost a communication manager: anyone can open
// them, so time and number are bounded before any user is known (see prelogin_watch.h).
#pragma once

#include <cstdint>

namespace vq {

struct TVqPreLoginLimits {
  uint32_t HandshakeMs = 5000;          // from the accept to the end of the handshake
  uint32_t LoginMs = 30000;             // from the handshake to the login
  uint32_t MaxWaiting = 1000;           // links waiting at once, in all
  uint32_t MaxWaitingPerAddress = 100;  // of them from one IP address
};

}  // namespace vq

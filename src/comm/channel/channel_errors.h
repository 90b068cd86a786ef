// Limits and errors of the request and response channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "data/messages/comm_errors.h"

namespace vq {

inline constexpr size_t kMaxPendingRequests = 8192;
// Requests sent from the reader thread while it already waits for one (inside a callback).
inline constexpr int kMaxRequestNesting = 8;
// The wait of a request sent with time-out 0.
inline constexpr uint32_t kDefaultRequestTimeoutMs = 300000;

VQ_DECLARE_EXCEPTION(EVqCommTCPChannel, EVqCommunication);
// "Request count limit exceeds (%d)"; no message code.
VQ_DECLARE_EXCEPTION(EVqCommTCPChannelTooManyRequests, EVqCommTCPChannel);
// "Request nesting limit exceeds (%d)"; no message code.
VQ_DECLARE_EXCEPTION(EVqCommTCPChannelNestingTooDeep, EVqCommTCPChannel);

}  // namespace vq

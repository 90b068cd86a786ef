/*
 * Asks the transport for its post-login frame limit on each call.
 */
#include "site/reply_limit.h"

#include "comm/transport/tcp_connection.h"

namespace vq {

size_t CompressedReplyLimit() { return GetFrameSizeLimitAfterLogin(); }

}  // namespace vq

// The failures of the RTSP server's own making: how it was put together (no site login, no
// live video engine) and what its login lacks. A site that cannot be reached raises the
// communication layer's coded exceptions instead.
#pragma once

#include "data/messages/vq_exception.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqRTSPServer, VqException);

}  // namespace vq

// The failures of the push notifications: a credential file that cannot be used, a request
// the push service or its token endpoint could not be reached with.
#pragma once

#include "data/messages/vq_exception.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqPush, VqException);

}  // namespace vq

// The failures of the site connection and the connection manager. They carry a text and no
// message code; link failures underneath stay the communication layer's coded exceptions.
#pragma once

#include "data/messages/vq_exception.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqSiteConnection, VqException);
VQ_DECLARE_EXCEPTION(EVqUnsupportedServerVersion, VqException);
VQ_DECLARE_EXCEPTION(EVqConnectionManager, VqException);

}  // namespace vq

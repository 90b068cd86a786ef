// The failures of the client managers: each manager raises its own class, all derived from
// EVqClientSiteComponent, so a caller can catch one manager's errors or all of them.
#pragma once

#include "data/messages/vq_exception.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqClientComponent, VqException);
VQ_DECLARE_EXCEPTION(EVqClientSiteComponent, EVqClientComponent);
VQ_DECLARE_EXCEPTION(EVqClientSiteManager, EVqClientSiteComponent);
VQ_DECLARE_EXCEPTION(EVqClientDomainManager, EVqClientSiteComponent);
VQ_DECLARE_EXCEPTION(EVqDomainSite, EVqClientComponent);

}  // namespace vq

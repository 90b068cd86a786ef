// The failures of the monitor modules and their manager.
#pragma once

#include "client/component/client_errors.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqMonitorModule, EVqClientSiteComponent);

}  // namespace vq

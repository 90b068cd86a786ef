// The simulated site's refusals: EVqSite (data/messages/comm_errors.h), what a site server
// raises for requests it will not serve.
#pragma once

#include <string>

#include "data/messages/comm_errors.h"

namespace vq::tools {

// "Unknown command (%s)." with the command (or "Component.Procedure") as its argument.
[[noreturn]] void RaiseCodedUnknownCommand(const std::string& command);

}  // namespace vq::tools

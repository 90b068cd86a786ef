// The simulated site's refusals. EVqSite is what a site server raises for requests it will
// not serve; its texts are meant for the peer, so they travel in the error document.
#pragma once

#include "data/messages/vq_exception.h"

namespace vq::tools {

class EVqSite : public VqException {
 public:
  using VqException::VqException;
  const char* ClassName() const noexcept override { return "EVqSite"; }
  bool PeerMayReadMessage() const noexcept override { return true; }
};

// "Unknown command (%s)." with the command (or "Component.Procedure") as its argument.
[[noreturn]] void RaiseCodedUnknownCommand(const std::string& command);

}  // namespace vq::tools

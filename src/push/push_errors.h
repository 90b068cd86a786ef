// The failures of the push notifications: a credential file that cannot be used, a request
// the push service or its token endpoint could not be reached with, and the refusals of a
// phone's push request, whose texts are written for the phone.
#pragma once

#include "data/messages/comm_errors.h"
#include "data/messages/vq_exception.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqPush, VqException);
// A phone's push request refused ("Invalid parameter"): an EVqCommunication whose text the
// phone is shown as it stands.
class EVqPushRequestRefused : public EVqCommunication {
 public:
  using EVqCommunication::EVqCommunication;
  const char* ClassName() const noexcept override { return "EVqCommunication"; }
  bool PeerMayReadMessage() const noexcept override { return true; }
};

}  // namespace vq

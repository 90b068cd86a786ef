// Failures of the communication manager and of the link commands. Their plain texts are meant
// for the peer (a refused login or session shows them), so they travel in error documents.
#pragma once

#include <string>

#include "data/messages/comm_errors.h"

namespace vq {

#define VQ_DECLARE_PEER_TEXT_EXCEPTION(Name, Base, Shown)                 \
  class Name : public Base {                                              \
   public:                                                                \
    using Base::Base;                                                     \
    const char* ClassName() const noexcept override { return Shown; }     \
    bool PeerMayReadMessage() const noexcept override { return true; }    \
  }

// "Communication has shut down"
VQ_DECLARE_PEER_TEXT_EXCEPTION(EVqCommunicationShutDown, EVqCommunication, "EVqCommunicationShutDown");
// "Invalid ConnectionID %s"
VQ_DECLARE_PEER_TEXT_EXCEPTION(EVqCommInvalidConnectionID, EVqCommunication, "EVqCommInvalidConnectionID");
// "Invalid LoginID %s"
VQ_DECLARE_PEER_TEXT_EXCEPTION(EVqCommInvalidLoginID, EVqCommunication, "EVqCommInvalidLoginID");
// "Invalid SessionID (%s)"
VQ_DECLARE_PEER_TEXT_EXCEPTION(EVqCommInvalidSessionID, EVqCommunication, "EVqCommInvalidSessionID");
// "Invalid UserID"
VQ_DECLARE_PEER_TEXT_EXCEPTION(EVqCommInvalidUserID, EVqCommunication, "EVqCommInvalidUserID");
// "Session manager not assigned for %s"; "Error in session manager event: ..."
VQ_DECLARE_PEER_TEXT_EXCEPTION(EVqCommSessionManager, EVqCommunication, "EVqCommSessionManager");
// "UserID cannot be null"
VQ_DECLARE_PEER_TEXT_EXCEPTION(EVqCommUserAuthenticationCallback, EVqCommunication,
                               "EVqCommUserAuthenticationCallback");
// A login refusal with a plain text ("Invalid username or password", the host's reason).
VQ_DECLARE_PEER_TEXT_EXCEPTION(EVqCommLoginFailedText, EVqCommLoginFailed, "EVqCommLoginFailed");

// Connection-level failures.
VQ_DECLARE_EXCEPTION(EVqCommConnection, EVqCommunication);
VQ_DECLARE_PEER_TEXT_EXCEPTION(EVqCommConnectionUnknownRequestCommand, EVqCommConnection,
                               "EVqCommConnectionUnknownRequestCommand");
VQ_DECLARE_PEER_TEXT_EXCEPTION(EVqCommConnectionInvalidPhoneID, EVqCommConnection, "EVqCommConnectionInvalidPhoneID");

#undef VQ_DECLARE_PEER_TEXT_EXCEPTION

}  // namespace vq

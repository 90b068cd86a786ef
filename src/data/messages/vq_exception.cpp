/*
 * Builds exception messages at construction, from the catalogue when the code is registered and
 * from the text handed in otherwise. The constructors differ in whether that fallback text may be
 * used as a format: a program's own text may, a peer's may not. The message is therefore fixed
 * when the exception is made, and a later change to the catalogue does not alter it.
 */
#include "data/messages/vq_exception.h"

#include <utility>

#include "data/messages/messages_handler.h"
#include "data/messages/safe_format.h"

namespace vq {

VqException::VqException(std::string msg) : Exception(std::move(msg)) {}

VqException::VqException(TMessageCode code) : Exception(std::string()), message_code_(code) {
  // The one-argument SetMessage is the inherited member, not the catalogue function. During
  // construction the virtual GetMessageText resolves to this class's version, so an override in a
  // derived class has no effect here.
  SetMessage(GetMessageText());
}

VqException::VqException(TMessageCode code, TMessageArgs args)
    : Exception(std::string()), message_code_(code), message_args_(std::move(args)) {
  SetMessage(GetMessageText());
}

VqException::VqException(std::string msg, TMessageCode code) : VqException(code) {
  if (!IsMessageCodeValid(code)) SetMessage(std::move(msg));
}

VqException::VqException(std::string msg, TMessageCode code, TMessageArgs args)
    : VqException(code, std::move(args)) {
  if (IsMessageCodeValid(code)) return;
  std::string formatted;
  // Uses message_args_ because args has been moved from. For an unregistered code, "Disk %d full"
  // with 3 gives "Disk 3 full".
  SetMessage(TryFormatMessageText(msg, message_args_, formatted) ? std::move(formatted) : std::move(msg));
}

VqException::VqException(PeerText, std::string peer_msg, TMessageCode code, TMessageArgs args)
    : Exception(std::string()), message_code_(code), message_args_(std::move(args)) {
  if (IsMessageCodeValid(code)) {
    SetMessage(GetMessageText());
  } else {
    SetMessage(std::move(peer_msg));
  }
}

std::string VqException::GetMessageText() const { return GetFormattedMessage(message_code_, message_args_); }

// The base is initialized before the members, so the message is built from both texts before they
// are moved away. They enter as arguments, so percent signs in them stay literal.
EVqRemoteException::EVqRemoteException(std::string remote_class_name, std::string remote_message)
    : Exception(FormatMessageText("Remote exception raised (ClassName=%s, Message=%s).",
                                  vq::MessageArgs(remote_class_name, remote_message))),
      remote_class_name_(std::move(remote_class_name)),
      remote_message_(std::move(remote_message)) {}

EVqRemoteVqException::EVqRemoteVqException(std::string remote_class_name, std::string msg, TMessageCode code,
                                           TMessageArgs args)
    : VqException(PeerText{}, std::move(msg), code, std::move(args)),
      remote_class_name_(std::move(remote_class_name)) {}

void RaiseVqRemoteException(std::string remote_class_name, std::string remote_message) {
  throw EVqRemoteException(std::move(remote_class_name), std::move(remote_message));
}

void RaiseVqRemoteVqException(std::string remote_class_name, std::string msg, TMessageCode code, TMessageArgs args) {
  throw EVqRemoteVqException(std::move(remote_class_name), std::move(msg), code, std::move(args));
}

}  // namespace vq

// Coded exceptions: VqException carries a message code and the arguments of the code's
// catalogue text, and its message is that text formatted with them, so a failure reads the
// same wherever it is raised and travels to a peer as code plus arguments. The remote classes
// stand for an error a peer reported in an error document.
//
// No constructor raises because of its text: an unknown code gives the unknown-code text, a
// formatting failure the unformatted text. Arguments are owned copies (message_args.h).
#pragma once

#include <string>

#include "core/exception.h"
#include "data/messages/message_args.h"
#include "data/messages/message_code.h"

namespace vq {

class VqException : public Exception {
 public:
  // The message as given; code 0, no arguments.
  explicit VqException(std::string msg);
  // The catalogue text of the code, with no arguments.
  explicit VqException(TMessageCode code);
  // The catalogue text of the code formatted with the arguments.
  VqException(TMessageCode code, TMessageArgs args);
  // The catalogue text when the code is registered; otherwise `msg` as it stands.
  VqException(std::string msg, TMessageCode code);
  // The catalogue text formatted with the arguments when the code is registered; otherwise
  // `msg` formatted with them, or `msg` as it stands when that fails. `msg` is the program's
  // own text: never pass a peer's text here (EVqRemoteVqException keeps a peer's text as is).
  VqException(std::string msg, TMessageCode code, TMessageArgs args);

  const char* ClassName() const noexcept override { return "VqException"; }
  TMessageCode MessageCode() const noexcept { return message_code_; }
  const TMessageArgs& MessageArgs() const noexcept { return message_args_; }
  // The catalogue text of the code formatted with the arguments.
  virtual std::string GetMessageText() const;
  // Whether the message may go to a peer in an error document. Coded messages may (peers
  // rely on them); a plain text is the program's internal detail and a peer reads a generic
  // text instead. A class whose plain texts are meant for peers overrides this.
  virtual bool PeerMayReadMessage() const noexcept { return message_code_ != 0; }

 protected:
  struct PeerText {};
  // For errors reported by a peer: the catalogue text formatted with the arguments when this
  // process knows the code; otherwise the peer's text as it stands, never used as a format.
  VqException(PeerText, std::string peer_msg, TMessageCode code, TMessageArgs args);

 private:
  TMessageCode message_code_ = 0;
  TMessageArgs message_args_;
};

// A peer's error without a message code. Its message is "Remote exception raised
// (ClassName=<class>, Message=<message>)."; relayed onwards it repeats the peer's two texts.
class EVqRemoteException : public Exception {
 public:
  EVqRemoteException(std::string remote_class_name, std::string remote_message);
  const char* ClassName() const noexcept override { return "EVqRemoteException"; }
  const std::string& RemoteClassName() const noexcept { return remote_class_name_; }
  const std::string& RemoteMessage() const noexcept { return remote_message_; }

 private:
  std::string remote_class_name_;
  std::string remote_message_;
};

// A peer's error with a message code (see VqException's PeerText constructor).
class EVqRemoteVqException : public VqException {
 public:
  EVqRemoteVqException(std::string remote_class_name, std::string msg, TMessageCode code, TMessageArgs args);
  const char* ClassName() const noexcept override { return "EVqRemoteVqException"; }
  const std::string& RemoteClassName() const noexcept { return remote_class_name_; }
  const std::string& RemoteMessage() const noexcept { return Message(); }

 private:
  std::string remote_class_name_;
};

[[noreturn]] void RaiseVqRemoteException(std::string remote_class_name, std::string remote_message);
[[noreturn]] void RaiseVqRemoteVqException(std::string remote_class_name, std::string msg, TMessageCode code,
                                           TMessageArgs args);

}  // namespace vq

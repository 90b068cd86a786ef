// The root of the system's exception tree. Every failure is an exception carrying a class
// name (what peers and logs show, e.g. "EListError") and a message.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vq {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  ~Exception() override = default;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  // The class name as the system's logs and error documents carry it.
  virtual const char* ClassName() const noexcept { return "Exception"; }

 protected:
  void SetMessage(std::string message) { message_ = std::move(message); }

 private:
  std::string message_;
};

// Declares an exception class with the given base that reports its own name.
#define VQ_DECLARE_EXCEPTION(Name, Base)                                   \
  class Name : public Base {                                               \
   public:                                                                 \
    using Base::Base;                                                      \
    const char* ClassName() const noexcept override { return #Name; }      \
  }

// The run-time failures every layer raises: list bounds, bad arguments, memory, threads, stream
// reads and writes, conversions.
VQ_DECLARE_EXCEPTION(EListError, Exception);
VQ_DECLARE_EXCEPTION(EArgumentException, Exception);
VQ_DECLARE_EXCEPTION(EOutOfMemory, Exception);
VQ_DECLARE_EXCEPTION(EThread, Exception);
VQ_DECLARE_EXCEPTION(EStreamError, Exception);
VQ_DECLARE_EXCEPTION(EReadError, EStreamError);
VQ_DECLARE_EXCEPTION(EWriteError, EStreamError);
VQ_DECLARE_EXCEPTION(EConvertError, Exception);

// "ClassName: message", the form log lines and dumps use.
inline std::string ExceptionMsg(const std::exception& e) {
  if (auto* ve = dynamic_cast<const Exception*>(&e)) {
    return std::string(ve->ClassName()) + ": " + ve->Message();
  }
  return std::string("Exception: ") + e.what();
}

}  // namespace vq

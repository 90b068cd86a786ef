// The socket library's exception family. Every socket of the communication layer (plain TCP,
// TLS, listening) raises these same classes, so link tasks and completion routines can tell an
// expected end of a link (any EIdException) from a fault.
#pragma once

#include <exception>
#include <string>

#include "core/exception.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EIdException, Exception);

// A failed system call on a socket; carries the errno value and the system's text for it.
class EIdSocketError : public EIdException {
 public:
  EIdSocketError(int error_code, std::string message)
      : EIdException(std::move(message)), error_code_(error_code) {}
  const char* ClassName() const noexcept override { return "EIdSocketError"; }
  int ErrorCode() const noexcept { return error_code_; }

 private:
  int error_code_;
};

// The descriptor is not a socket (or no longer one).
class EIdNotASocket : public EIdSocketError {
 public:
  using EIdSocketError::EIdSocketError;
  const char* ClassName() const noexcept override { return "EIdNotASocket"; }
};

VQ_DECLARE_EXCEPTION(EIdNotConnected, EIdException);
VQ_DECLARE_EXCEPTION(EIdConnClosedGracefully, EIdException);
VQ_DECLARE_EXCEPTION(EIdConnectTimeout, EIdException);

// Misuse of one socket: a second read or write while one is in flight.
VQ_DECLARE_EXCEPTION(EVqTCPSocket, Exception);

inline constexpr const char kSocketNotConnectedText[] = "Socket is not connected.";
inline constexpr const char kConnClosedGracefullyText[] = "Connection Closed Gracefully.";
inline constexpr const char kConnectTimedOutText[] = "Connection timed out.";
inline constexpr const char kAnotherReadText[] = "Another Read operation in progress";
inline constexpr const char kAnotherWriteText[] = "Another Write operation in progress";

// The socket error for an errno value ("Socket Error # <code>" and the system's text).
EIdSocketError MakeSocketError(int error_code);
[[noreturn]] void RaiseSocketError(int error_code);
[[noreturn]] void RaiseLastSocketError();
[[noreturn]] void RaiseNotConnected();
std::exception_ptr MakeNotConnectedError();

// True for the socket library's own exceptions: an expected end of a link, never logged.
bool IsSocketLibraryException(const std::exception& e) noexcept;
bool IsSocketLibraryException(const std::exception_ptr& e) noexcept;

}  // namespace vq

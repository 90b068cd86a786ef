/*
 * Builds the socket exceptions from errno values and tells them from other exceptions.
 * RaiseLastSocketError passes errno to RaiseSocketError, which picks the class and takes the text
 * from MakeSocketError.
 */
#include "comm/transport/socket_errors.h"

#include <cerrno>
#include <cstring>

namespace vq {

EIdSocketError MakeSocketError(int error_code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(error_code, buf, sizeof buf);
  std::string message = "Socket Error # " + std::to_string(error_code) + "\r\n" + text;
  return EIdSocketError(error_code, std::move(message));
}

void RaiseSocketError(int error_code) {
  // These two codes get the derived class, so handlers for EIdSocketError still catch them.
  if (error_code == EBADF || error_code == ENOTSOCK) {
    EIdSocketError e = MakeSocketError(error_code);
    throw EIdNotASocket(error_code, e.Message());
  }
  throw MakeSocketError(error_code);
}

void RaiseLastSocketError() { RaiseSocketError(errno); }

void RaiseNotConnected() { throw EIdNotConnected(kSocketNotConnectedText); }

std::exception_ptr MakeNotConnectedError() {
  return std::make_exception_ptr(EIdNotConnected(kSocketNotConnectedText));
}

bool IsSocketLibraryException(const std::exception& e) noexcept {
  return dynamic_cast<const EIdException*>(&e) != nullptr;
}

bool IsSocketLibraryException(const std::exception_ptr& e) noexcept {
  // Rethrowing a null exception_ptr is undefined, so it is answered first.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const EIdException&) {
    return true;
  } catch (...) {
    // Anything else must be swallowed here, since an exception leaving a noexcept function ends
    // the process.
    return false;
  }
}

}  // namespace vq

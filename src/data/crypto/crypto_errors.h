// The crypto wrappers' exception family.
#pragma once

#include "core/exception.h"

namespace vq {

VQ_DECLARE_EXCEPTION(ECryptException, Exception);

class ERSAException : public ECryptException {
 public:
  ERSAException() : ECryptException("Error with RSA") {}
  const char* ClassName() const noexcept override { return "ERSAException"; }
};

class ESoberException : public ECryptException {
 public:
  ESoberException() : ECryptException("Error with Sober") {}
  const char* ClassName() const noexcept override { return "ESoberException"; }
};

// The MAC never failed silently: a library failure is this error.
class EHMACException : public ECryptException {
 public:
  EHMACException() : ECryptException("Error with HMAC") {}
  const char* ClassName() const noexcept override { return "EHMACException"; }
};

[[noreturn]] void RaiseRSAError();
[[noreturn]] void RaiseSoberError();

}  // namespace vq

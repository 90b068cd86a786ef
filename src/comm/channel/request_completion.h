// The completion of a request sent without waiting for its answer (channels, sessions and the
// site connection's calls pass it down to the channel unchanged).
#pragma once

#include <exception>
#include <functional>

#include "data/vq_data_fwd.h"

namespace vq {

// The answer (error null), or the error the waiting form of the call would raise (response null).
using TVqRequestCompletion = std::function<void(const IVqDataPtr& response, std::exception_ptr error)>;

// Runs the waiting form of a call on this thread and hands its result, or what it raised, to
// `done`: the asynchronous call of stand-ins that have only the waiting one.
template <class WaitingCall>
void CompleteOnThisThread(const TVqRequestCompletion& done, WaitingCall&& call) {
  IVqDataPtr response;
  std::exception_ptr error;
  try {
    response = call();
  } catch (...) {
    error = std::current_exception();
  }
  done(response, error);
}

}  // namespace vq

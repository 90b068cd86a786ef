// The completion of a request sent without waiting for its answer (channels, sessions and the
// site connection's calls pass it down to the channel unchanged).
#pragma once

#include <exception>
#include <functional>

#include "data/vq_data_fwd.h"

namespace vq {

// The answer (error null), or the error the waiting form of the call would raise (response null).
using TVqRequestCompletion = std::function<void(const IVqDataPtr& response, std::exception_ptr error)>;

}  // namespace vq

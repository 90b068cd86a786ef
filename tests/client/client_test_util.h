// What the client managers' unit tests share: the site connection stand-in (its own header, as
// other layers' tests use it too), numbered IDs, the debug log's lines and a wait on a probe.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "comm/session/session_intf.h"
#include "core/clock.h"
#include "data/vq_data.h"
#include "site/site_connection_intf.h"
#include "support/eventually.h"
#include "support/fake_site_connection.h"
#include "support/log_capture.h"
#include "support/site_connection_stand_in.h"
#include "support/test_clock.h"

namespace vq::testing {

// The GUID of the text `base` with its last byte n: the numbered IDs of one test's objects.
inline TGUID NumberedID(const char* base, int n) {
  TGUID id = *TryStringToGUID(base);
  id.D4[7] = static_cast<uint8_t>(n);
  return id;
}

// Every line the log captured so far, for failure messages.
inline std::string AllLines() { return LogCapture::Text(); }

// Polls on the real clock: only waits on a probe that the code under test makes true, within
// Eventually's limit for a loaded machine.
template <class Pred>
bool WaitFor(Pred pred) {
  return Eventually(std::move(pred));
}

}  // namespace vq::testing

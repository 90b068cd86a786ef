// Fuzzes what an event query reads from a site's search sessions: the bytes are read as a
// document and handed to a query as the data of an "Events" datagram (inflated when marked
// compressed; each event document made into an event record), and as the cameras' on-screen
// action lists. Only the system's exceptions may come out; the results stay sorted by time and
// within the query's bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "client/events/event_query_manager.h"
#include "core/exception.h"
#include "data/vq_data.h"
#include "events/action_filter.h"
#include "support/fuzz_document.h"

namespace {

class FuzzDatagram final : public vq::IVqDatagram {
 public:
  explicit FuzzDatagram(vq::IVqDataPtr data) : data_(std::move(data)) {}
  vq::IVqSessionPtr GetSession() const override { return nullptr; }
  vq::TGUID GetUserID() const override { return {}; }
  const std::string& GetCommand() const override { return command_; }
  vq::IVqDataPtr GetData() const override { return data_; }
  int32_t GetMessageSize() const override { return 0; }

 private:
  vq::IVqDataPtr data_;
  const std::string command_ = "Events";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vq::IVqDataPtr document = vq::fuzzing::DocumentFromFuzzInput(data, size);
  if (!document) return 0;
  auto query = std::make_shared<vq::TVqEventQuery>();
  try {
    query->OnDatagram(std::make_shared<FuzzDatagram>(document->Clone()));
  } catch (const vq::Exception&) {
  }
  const vq::TVqEventQueryResults results = query->Results();
  if (results.size() > vq::TVqEventQuery::kMaxResultEvents) std::abort();
  for (size_t i = 1; i < results.size(); ++i) {
    if (results[i - 1].first > results[i].first) std::abort();
  }
  vq::TVqCameraOnScreenActionControlListBase screens;
  try {
    screens.LoadFromVqData(document);
    (void)screens.SaveToVqData();
  } catch (const vq::Exception&) {
  }
  return 0;
}

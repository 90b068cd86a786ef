// The event document that "Event" stream packets carry, read into an immutable event, and its
// mobile form for the gateway's own clients.
#pragma once

#include <memory>
#include <string>

#include "core/guid.h"
#include "data/vq_data_fwd.h"

namespace vq {

// One event as the site sent it. The document is kept whole (items this build does not know
// travel on unchanged); the common fields are read once.
class TVqEvent {
 public:
  explicit TVqEvent(const IVqDataPtr& document);
  int32_t GetEventCode() const { return event_code_; }
  const std::string& GetMessageText() const { return message_text_; }  // UTF-8
  const TGUID& GetEventID() const { return event_id_; }
  const TGUID& GetSiteID() const { return site_id_; }
  // The message text followed by " (<event info text>)" when the event carries one;
  // "[Invalid eventcode]" for a negative event code.
  std::string GetEventMessageTextWithEventInfo() const;
  // A copy of the document, safe to change.
  IVqDataPtr SaveToVqData() const;

 private:
  IVqDataPtr document_;
  int32_t event_code_ = 0;
  std::string message_text_;
  std::string event_info_text_;
  TGUID event_id_, site_id_;
};
using IVqEvent = TVqEvent;
using IVqEventPtr = std::shared_ptr<const TVqEvent>;

IVqEventPtr ReadEventFromStream(const IVqDataPtr& data);
// The event's document with "MessageText" rewritten as an 8-bit string in the configured
// code page (characters the code page cannot hold become '?').
IVqDataPtr WriteEventToStreamMobile(const IVqEventPtr& event);

}  // namespace vq

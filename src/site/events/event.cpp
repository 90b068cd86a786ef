/*
 * Builds events from stream documents and writes them back with the composed message text for
 * mobile clients.
 */
#include "site/events/event.h"

#include "data/vq_data.h"

namespace vq {

IVqEventPtr ReadEventFromStream(const IVqDataPtr& data) { return TVqEvent::Create(data); }

IVqDataPtr WriteEventToStreamMobile(const IVqEventPtr& event) {
  IVqDataPtr doc = event->SaveToVqData();
  doc->WriteString("MessageText", event->GetEventMessageTextWithEventInfo());
  return doc;
}

}  // namespace vq

// The event record as the site's event streams carry it: every "Event" packet's document
// becomes a TVqEvent (events/event.h), and the gateway's own clients get its mobile form.
#pragma once

#include "data/vq_data_fwd.h"
#include "events/event.h"

namespace vq {

IVqEventPtr ReadEventFromStream(const IVqDataPtr& data);
// The event's document with "MessageText" replaced by the message text with its event
// information, as an 8-bit string in the configured code page (characters the code page
// cannot hold become '?').
IVqDataPtr WriteEventToStreamMobile(const IVqEventPtr& event);

}  // namespace vq

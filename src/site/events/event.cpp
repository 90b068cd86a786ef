#include "site/events/event.h"

#include "core/text.h"
#include "data/vq_data.h"

namespace vq {

TVqEvent::TVqEvent(const IVqDataPtr& document) : document_(document ? document : CreateVqData()) {
  event_code_ = document_->ReadInteger("EventCode");
  message_text_ = document_->ReadText("MessageText");
  event_id_ = document_->ReadGUID("EventID");
  site_id_ = document_->ReadGUID("SiteID");
  if (IVqDataPtr info = document_->ReadVqData("EventInfo")) event_info_text_ = info->ReadText("Text");
}

std::string TVqEvent::GetEventMessageTextWithEventInfo() const {
  if (event_code_ < 0) return "[Invalid eventcode]";
  if (event_info_text_.empty()) return message_text_;
  return message_text_ + " (" + event_info_text_ + ")";
}

IVqDataPtr TVqEvent::SaveToVqData() const { return document_->Clone(); }

IVqEventPtr ReadEventFromStream(const IVqDataPtr& data) { return std::make_shared<const TVqEvent>(data); }

IVqDataPtr WriteEventToStreamMobile(const IVqEventPtr& event) {
  IVqDataPtr doc = event->SaveToVqData();
  doc->WriteString("MessageText", Utf8ToAnsi(event->GetEventMessageTextWithEventInfo()));
  return doc;
}

}  // namespace vq

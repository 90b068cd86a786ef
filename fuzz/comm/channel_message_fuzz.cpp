// Decodes outside bytes as one channel message (the payload of a frame) the way the reader
// loop does: its type, id and document, then the request, datagram or error items; once from
// the bytes and once from a buffer of their own, as a large message is read (its documents
// then view the buffer); with the filter of a plain link and with a stream link's, which leaves
// a packet's own document in its byte form until it is read.
#include <cstdint>
#include <exception>
#include <string>

#include "comm/channel/channel_message.h"
#include "core/mem.h"
#include "data/messages/error_document.h"

namespace {

void Decode(const uint8_t* data, size_t size, bool in_buffer, const vq::TVqDataLoadFromStreamPackedFilter& filter) {
  try {
    vq::TChannelMessage message;
    if (in_buffer) {
      if (!vq::DecodeChannelMessage(vq::CreateVqMemFrom(data, size), nullptr, filter, message)) return;
    } else if (!vq::DecodeChannelMessage(data, size, nullptr, filter, message)) {
      return;
    }
    std::string command;
    vq::IVqDataPtr items;
    switch (message.type) {
      case vq::TChannelMessageType::cmRequest:
        vq::ReadRequestItems(*message.document, command, items);
        break;
      case vq::TChannelMessageType::cmDatagram:
        if (vq::ReadDatagramItems(*message.document, command, items) != vq::TDatagramShape::dsUnknown) {
          items->GetCount();  // unpacks what was left packed
          // A stream packet's document, left packed one level further down.
          if (const vq::IVqDataPtr packet = items->ReadVqData("Data")) packet->GetCount();
        }
        break;
      case vq::TChannelMessageType::cmError:
        (void)vq::CreateExceptionFromErrorDocument(*message.document);
        break;
      default:
        break;
    }
  } catch (const std::exception&) {
    // Malformed input: the link is closed with a clear error.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vq::TVqDataLoadFromStreamPackedFilter kPlainLink{"?"};
  static const vq::TVqDataLoadFromStreamPackedFilter kStreamLink{"?", "Data", "Data"};
  for (const auto* filter : {&kPlainLink, &kStreamLink}) {
    Decode(data, size, false, *filter);
    Decode(data, size, true, *filter);
  }
  return 0;
}

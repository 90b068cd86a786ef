// Decodes outside bytes as one channel message (the payload of a frame) the way the reader
// loop does: its type, id and document, then the request, datagram or error items; once from
// the bytes and once from a buffer of their own, as a large message is read (its documents
// then view the buffer).
#include <cstdint>
#include <exception>
#include <string>

#include "comm/channel/channel_message.h"
#include "core/mem.h"
#include "data/messages/error_document.h"

namespace {

void Decode(const uint8_t* data, size_t size, bool in_buffer) {
  try {
    vq::TChannelMessage message;
    if (in_buffer) {
      if (!vq::DecodeChannelMessage(vq::CreateVqMemFrom(data, size), nullptr, {"?"}, message)) return;
    } else if (!vq::DecodeChannelMessage(data, size, nullptr, {"?"}, message)) {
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
  Decode(data, size, false);
  Decode(data, size, true);
  return 0;
}

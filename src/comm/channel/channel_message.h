// Channel messages: the payload of one 0xA0 frame. The first byte is the type; requests,
// responses and errors carry a 32-bit id (little-endian), then a document in stream form;
// a datagram carries only the document; a no-op is the type byte alone.
//
//   1 request  id + {command (8-bit string), data (document)}
//   2 response id + response document
//   3 error    id + error document
//   4 datagram {command, data}
//   5 no-op
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "comm/transport/tcp_connection.h"
#include "data/vq_data.h"

namespace vq {

enum class TChannelMessageType : uint8_t { cmRequest = 1, cmResponse = 2, cmError = 3, cmDatagram = 4, cmNoop = 5 };

struct TChannelMessage {
  TChannelMessageType type = TChannelMessageType::cmNoop;
  uint32_t id = 0;
  IVqDataPtr document;
  size_t message_size = 0;  // payload bytes after the type byte
};

// Decodes one payload. False for messages that are read and ignored (empty payload, no-op,
// unknown type). Raises on malformed input (too short for its id, an invalid document); the
// link is then given up. Datagram documents load packed as far as `datagram_filter` says.
bool DecodeChannelMessage(const uint8_t* data, size_t size, const IVqDataPoolPtr& pool,
                          const TVqDataLoadFromStreamPackedFilter& datagram_filter, TChannelMessage& out);
// The same over a message in a buffer of its own: the documents' large values (and large
// packed documents) become views of it instead of copies.
bool DecodeChannelMessage(const IVqMemPtr& message, const IVqDataPoolPtr& pool,
                          const TVqDataLoadFromStreamPackedFilter& datagram_filter, TChannelMessage& out);

// The command and data of a request document: item 0 and item 1. Raises when an item is missing.
void ReadRequestItems(const IVqData& document, std::string& command, IVqDataPtr& data);

enum class TDatagramShape { dsOk, dsSwapped, dsUnknown };
// The command and data of a datagram document; dsSwapped when its two items came in reverse
// order (still delivered), dsUnknown for any other shape (dropped). Raises with fewer than two items.
TDatagramShape ReadDatagramItems(const IVqData& document, std::string& command, IVqDataPtr& data);

// The payload of a message (exactly sized): type byte, the id for types 1-3, the document's
// stream form (an empty document when none).
TBytes EncodeChannelMessage(TChannelMessageType type, uint32_t id, const IVqData* document);
// The same into `out`, whose memory is reused (a sender that keeps one buffer for its messages).
void EncodeChannelMessage(TChannelMessageType type, uint32_t id, const IVqData* document, TBytes& out);
// Raw values of at least this many bytes (a video frame) are written to the link from where
// their documents hold them, by a gather write, instead of being copied into the message's
// buffer first; smaller ones are copied, which costs less than another part of the write. A
// phone-sized P-frame (3-10 KiB) is among the smaller: gathered, 1,000 quality-0 phones cost the
// gateway 46-54 us a phone frame against 43-46 copied (runs of each taken in turn).
inline constexpr size_t kChannelMessageLeftOutBytes = 16 * 1024;

// A message's payload for a gather write: `bytes` is EncodeChannelMessage's payload with the
// document's raw values of kChannelMessageLeftOutBytes or more left out, which `left_out`
// lists (their places in `bytes`, in order). The values stay the document's, so the document
// must live unchanged until the write is over. Reused from message to message.
struct TChannelMessageParts {
  TBytes bytes;
  std::vector<TVqDataLeftOut> left_out;
  // The payload's pieces in order, for IVqTCPConnection::WriteMessageParts: the stretches of
  // `bytes` between the values and the values. Valid until the next encoding.
  std::span<const iovec> Gather();

 private:
  std::vector<iovec> pieces_;
};
void EncodeChannelMessage(TChannelMessageType type, uint32_t id, const IVqData* document, TChannelMessageParts& out);

// A request or datagram document: {command, data (an empty document when none)}.
IVqDataPtr MakeCommandDocument(const std::string& command, const IVqDataPtr& data);

}  // namespace vq

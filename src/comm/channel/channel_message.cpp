/*
 * Turns one channel message into payload bytes and back. Decoding checks the type byte, takes the
 * id where there is one, and loads the document from the bytes that follow; the two item readers
 * then split that document into command and data. Encoding goes the other way, either into one
 * contiguous buffer or into a buffer plus references to large values, which Gather puts back in
 * order for the write. Nothing is kept between calls except the memory the caller passes in again.
 */
#include "comm/channel/channel_message.h"

#include "core/exception.h"

namespace vq {

namespace {

// The message's type and id; the document after them is made by load(offset, leave_packed).
template <class Load>
bool DecodeMessage(const uint8_t* data, size_t size, TChannelMessage& out, Load load) {
  // Reset first, so a reused message shows no id or document of an earlier one when the decode
  // returns false or throws.
  out = TChannelMessage();
  if (size == 0 || !data) return false;
  uint8_t type = data[0];
  if (type < 1 || type > 4) return false;
  out.type = static_cast<TChannelMessageType>(type);
  out.message_size = size - 1;
  if (out.type != TChannelMessageType::cmDatagram) {
    if (size < 5) throw EReadError("Stream read error");
    // Each byte is widened before its shift, since a promoted signed int could overflow at 24
    // bits. Bytes 02 01 00 00 give id 258.
    out.id = uint32_t{data[1]} | uint32_t{data[2]} << 8 | uint32_t{data[3]} << 16 | uint32_t{data[4]} << 24;
    out.document = load(size_t{5}, false);
  } else {
    out.document = load(size_t{1}, true);
  }
  return true;
}

}  // namespace

bool DecodeChannelMessage(const uint8_t* data, size_t size, const IVqDataPoolPtr& pool,
                          const TVqDataLoadFromStreamPackedFilter& datagram_filter, TChannelMessage& out) {
  return DecodeMessage(data, size, out, [&](size_t offset, bool datagram) {
    return datagram ? CreateVqDataFromBuffer(data + offset, size - offset, pool, true, datagram_filter)
                    : CreateVqDataFromBuffer(data + offset, size - offset, pool);
  });
}

bool DecodeChannelMessage(const IVqMemPtr& message, const IVqDataPoolPtr& pool,
                          const TVqDataLoadFromStreamPackedFilter& datagram_filter, TChannelMessage& out) {
  // A null message becomes size 0, which DecodeMessage answers with false before load can touch
  // it.
  const uint8_t* data = message ? message->GetMemory() : nullptr;
  return DecodeMessage(data, data ? message->GetSize() : 0, out, [&](size_t offset, bool datagram) {
    return datagram ? CreateVqDataFromVqMem(message, offset, pool, true, datagram_filter)
                    : CreateVqDataFromVqMem(message, offset, pool);
  });
}

void ReadRequestItems(const IVqData& document, std::string& command, IVqDataPtr& data) {
  command = document.ReadString(0);
  data = document.ReadVqData(1);
}

TDatagramShape ReadDatagramItems(const IVqData& document, std::string& command, IVqDataPtr& data) {
  // Both types are looked at before anything is read, so an unknown shape leaves command and data
  // as the caller passed them.
  TVqDataType t0 = document.GetDataType(0);
  TVqDataType t1 = document.GetDataType(1);
  if (t0 == dtString && t1 == dtVqData) {
    command = document.ReadString(0);
    data = document.ReadVqData(1);
    return TDatagramShape::dsOk;
  }
  if (t0 == dtVqData && t1 == dtString) {
    command = document.ReadString(1);
    data = document.ReadVqData(0);
    return TDatagramShape::dsSwapped;
  }
  return TDatagramShape::dsUnknown;
}

TBytes EncodeChannelMessage(TChannelMessageType type, uint32_t id, const IVqData* document) {
  TBytes bytes;
  EncodeChannelMessage(type, id, document, bytes);
  return bytes;
}

namespace {

// The type byte and, but for a datagram, the id: the bytes before the document.
size_t PutMessageHead(TChannelMessageType type, uint32_t id, uint8_t* out) {
  out[0] = static_cast<uint8_t>(type);
  if (type == TChannelMessageType::cmDatagram) return 1;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(id >> (8 * i));
  return 5;
}

// The payload into one buffer, the document's stream size known.
void EncodeWhole(TChannelMessageType type, uint32_t id, const IVqData* document, int64_t doc_size, TBytes& out) {
  const size_t head = type == TChannelMessageType::cmDatagram ? 1 : 5;
  const size_t size = head + static_cast<size_t>(doc_size);
  // Reserved exactly, as a fresh buffer would be: resize alone may round a reused one up.
  if (size > out.capacity()) {
    // Emptied before reserve, so growing does not copy the previous message's bytes into the new
    // block.
    out.clear();
    out.reserve(size);
  }
  out.resize(size);
  PutMessageHead(type, id, out.data());
  size_t written = document->SaveToBuffer(out.data() + head);
  // Trims the buffer to what was really written. GetStreamSize must never be below that, as
  // SaveToBuffer gets no limit.
  out.resize(head + written);
}

}  // namespace

void EncodeChannelMessage(TChannelMessageType type, uint32_t id, const IVqData* document, TBytes& out) {
  if (type == TChannelMessageType::cmNoop) {
    out.assign(1, static_cast<uint8_t>(type));
    return;
  }
  // Owns the substitute document until EncodeWhole has returned; `document` is only a raw pointer
  // to it.
  IVqDataPtr empty;
  if (!document) {
    empty = CreateVqData();
    document = empty.get();
  }
  EncodeWhole(type, id, document, document->GetStreamSize(), out);
}

void EncodeChannelMessage(TChannelMessageType type, uint32_t id, const IVqData* document, TChannelMessageParts& out) {
  // Cleared before the early returns: TSendBuffer takes an empty list to mean that `bytes` is the
  // whole payload.
  out.left_out.clear();
  if (type == TChannelMessageType::cmNoop || !document) {
    EncodeChannelMessage(type, id, document, out.bytes);
    return;
  }
  // A document smaller than a value worth leaving out is written as it always was.
  const int64_t doc_size = document->GetStreamSize();
  if (doc_size < static_cast<int64_t>(kChannelMessageLeftOutBytes)) {
    EncodeWhole(type, id, document, doc_size, out.bytes);
    return;
  }
  uint8_t head[5];
  const size_t head_size = PutMessageHead(type, id, head);
  // The head goes in first because Gather uses each value's `at` as an index into `bytes`, head
  // included.
  out.bytes.assign(head, head + head_size);
  SaveToBytesLeavingOut(*document, kChannelMessageLeftOutBytes, out.bytes, out.left_out);
}

std::span<const iovec> TChannelMessageParts::Gather() {
  pieces_.clear();
  size_t from = 0;
  for (const TVqDataLeftOut& value : left_out) {
    if (value.at > from) pieces_.push_back(iovec{bytes.data() + from, value.at - from});
    pieces_.push_back(iovec{const_cast<uint8_t*>(value.data), value.size});
    // Not advanced by the value's size, as its bytes are not in `bytes`. With 40 bytes and a
    // 20000-byte value at 25, the pieces are 25, 20000 and 15 long.
    from = value.at;
  }
  if (bytes.size() > from) pieces_.push_back(iovec{bytes.data() + from, bytes.size() - from});
  return pieces_;
}

IVqDataPtr MakeCommandDocument(const std::string& command, const IVqDataPtr& data) {
  IVqDataPtr doc = CreateVqData();
  doc->AddString(command);
  // Null data still becomes an item, so ReadDatagramItems finds a string and a document and
  // reports dsOk.
  doc->AddVqData(data ? data : CreateVqData());
  return doc;
}

}  // namespace vq

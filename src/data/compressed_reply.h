// The compressed-reply convention of registered-procedure calls (zlib format): a request that
// carries "__Compressions" ["ZLib"] lets the server compress its reply; such a reply is marked
// "__Compression" = "ZLib" and carries the real reply document zlib-compressed in "Data".
#pragma once

#include <cstddef>

#include "data/vq_data_fwd.h"

namespace vq {

// The largest reply document that ClientDecompressResponse inflates (256 MiB); a compressed
// reply that would grow beyond it is refused, so a small hostile reply cannot exhaust memory.
inline constexpr size_t kMaxDecompressedResponseSize = 256u << 20;

// Turns the request marking off (the video monitoring does so for the bandwidth value -1) or
// on again. Thread-safe.
void SetClientCompressionSuppressed(bool suppressed) noexcept;
bool GetClientCompressionSuppressed() noexcept;

// Unless suppressed: makes data a new document when it is none, then writes "__Compressions"
// as a nested document holding one unnamed String item "ZLib".
void ClientSetCompressionForRequest(IVqDataPtr& data);

// When data is a reply whose String item "__Compression" is "ZLib", replaces data with the
// document inflated from its "Data" item; any other reply is left as it is. A damaged stream,
// an inflated size above max_size or a bad document raises EVqSysUtils / the document's error,
// and data is left unchanged.
void ClientDecompressResponse(IVqDataPtr& data, size_t max_size = kMaxDecompressedResponseSize);

// The server's side: `reply` (null: an empty document) as a compressing server sends it, marked
// "__Compression" = "ZLib" with the document's bytes deflated in "Data". EVqSysUtils when zlib
// fails.
IVqDataPtr ServerCompressResponse(const IVqDataPtr& reply);

}  // namespace vq

/*
 * Carries replies between server and client as zlib streams inside an ordinary document. The
 * client first lists "ZLib" in its request; the server side serializes the whole reply, packs it
 * into "Data" and marks the wrapper with "__Compression". The client then recognises that marker
 * and swaps the wrapper for the unpacked document, leaving unmarked replies as they are. The
 * suppression flag affects requests only, so a marked reply is still unpacked while it is set.
 */
#include "data/compressed_reply.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

#include "core/mem.h"
#include "core/sys_utils.h"
#include "data/vq_data.h"

namespace vq {
namespace {

std::atomic<bool> g_suppressed{false};

constexpr size_t kGrowStep = 32768;

std::vector<uint8_t> Inflate(const uint8_t* data, size_t size, size_t max_size) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw EVqSysUtils("ClientDecompressResponse: cannot start zlib");
  // Releases zlib's state on every way out, including the throws below.
  struct End {
    z_stream& zs;
    ~End() { inflateEnd(&zs); }
  } end{zs};

  std::vector<uint8_t> out;
  size_t used = 0;
  const uint8_t* in = data;
  size_t in_left = size;
  for (;;) {
    if (used == out.size()) {
      // Checked before growing, so the buffer never exceeds max_size however far a small input
      // expands.
      if (out.size() >= max_size) {
        throw EVqSysUtils("ClientDecompressResponse: the decompressed reply exceeds " +
                          std::to_string(max_size) + " bytes");
      }
      // Grows by half, but at least one step: 32768, 65536, 98304, then 147456 bytes, capped at
      // max_size.
      out.resize(std::min(max_size, out.size() + std::max(kGrowStep, out.size() / 2)));
    }
    // zlib counts in 32-bit units: feed and drain at most UINT_MAX bytes per call.
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
    zs.next_out = out.data() + used;
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, UINT_MAX));
    const uInt in_before = zs.avail_in;
    const uInt out_before = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    in += in_before - zs.avail_in;
    in_left -= in_before - zs.avail_in;
    used += out_before - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && used == out.size()) continue;  // needs more room
    // No progress although output room is left means the input ran out before the stream's end;
    // empty or absent "Data" ends here too.
    if (rc == Z_BUF_ERROR) {
      throw EVqSysUtils("ClientDecompressResponse: the compressed reply is cut short");
    }
    throw EVqSysUtils("ClientDecompressResponse: damaged compressed reply (zlib error " +
                      std::to_string(rc) + ")");
  }
  out.resize(used);
  return out;
}

}  // namespace

void SetClientCompressionSuppressed(bool suppressed) noexcept { g_suppressed.store(suppressed); }
bool GetClientCompressionSuppressed() noexcept { return g_suppressed.load(); }

void ClientSetCompressionForRequest(IVqDataPtr& data) {
  if (g_suppressed.load()) return;
  // A null request is replaced by a new document in the caller's own pointer.
  if (!data) data = CreateVqData();
  IVqDataPtr compressions = data->WriteVqData("__Compressions");
  compressions->AddString("ZLib");
}

void ClientDecompressResponse(IVqDataPtr& data, size_t max_size) {
  if (!data) return;
  const int marker = data->IndexOf("__Compression");
  // The type is checked before the read, so a marker of another type counts as no compression.
  if (marker < 0 || data->GetDataType(marker) != dtString || data->ReadString(marker) != "ZLib") {
    return;
  }
  const IVqMemPtr packed = data->ReadVqMem("Data");
  const uint8_t* bytes = packed ? packed->GetMemory() : nullptr;
  const size_t size = packed ? packed->GetSize() : 0;
  const std::vector<uint8_t> inflated = Inflate(bytes, size, max_size);
  // Assigned only after unpacking and parsing succeed; if either throws, the caller keeps the
  // wrapper.
  data = CreateVqDataFromBuffer(inflated.data(), inflated.size());
}

IVqDataPtr ServerCompressResponse(const IVqDataPtr& reply) {
  // A null reply is packed as an empty document, so the client still gets a document back.
  const std::vector<uint8_t> plain = reply ? reply->SaveToBytes() : CreateVqData()->SaveToBytes();
  // The worst-case size lets one call suffice; compress2 then overwrites it with the actual
  // length, which is what goes into "Data".
  uLongf size = compressBound(plain.size());
  std::vector<uint8_t> packed(size);
  if (compress2(packed.data(), &size, plain.data(), plain.size(), Z_BEST_SPEED) != Z_OK) {
    throw EVqSysUtils("ServerCompressResponse: cannot compress the reply");
  }
  IVqDataPtr compressed = CreateVqData();
  compressed->WriteString("__Compression", "ZLib");
  compressed->WriteVqMem("Data", CreateVqMemFrom(packed.data(), size));
  return compressed;
}

}  // namespace vq

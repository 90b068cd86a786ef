// A compressed reply's "Data" is whatever the peer sent.
#include <cstdint>
#include <exception>

#include "data/compressed_reply.h"
#include "data/vq_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vq::IVqDataPtr reply = vq::CreateVqData();
  reply->WriteString("__Compression", "ZLib");
  reply->WriteRawData("Data", data, size);
  try {
    vq::ClientDecompressResponse(reply, 1u << 20);
  } catch (const std::exception&) {
  }
  return 0;
}

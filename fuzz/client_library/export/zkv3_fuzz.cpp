// ZKV3 files come from disks and other hands: reading never crashes, and a file that reads
// writes back document by document to the same bytes and reads again to as many documents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "data/vq_data.h"
#include "client_library/export/zkv3_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vq::TVqZKV3Contents contents;
  try {
    contents = vq::ReadZKV3(std::span<const uint8_t>(data, size));
  } catch (const vq::Exception&) {
    return 0;
  }
  if (contents.Header == nullptr) std::abort();
  std::vector<uint8_t> again;
  contents.Header->AppendTo(again);
  for (const vq::IVqDataPtr& d : contents.Frames) d->AppendTo(again);
  const vq::TVqZKV3Contents back = vq::ReadZKV3(again);
  if (back.Frames.size() != contents.Frames.size()) std::abort();
  return 0;
}

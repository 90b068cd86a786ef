// The document reader on hostile bytes. The first byte picks the form: the stream form, the
// stream form left packed (whole or along a filter path), or the file form. Whatever loads
// must write back exactly the bytes it took, with its raw values left out and gathered as well,
// and its text form must build those bytes again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "data/vq_data_text.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void CheckRoundTrip(const vq::IVqDataPtr& doc, const uint8_t* data, size_t used) {
  std::string bytes = doc->SaveToString();
  Check(bytes.size() == used && bytes.compare(0, used, reinterpret_cast<const char*>(data), used) == 0,
        "written bytes differ from the bytes read");
  Check(doc->GetStreamSize() == static_cast<int64_t>(used), "stream size differs from the bytes read");
  // With every raw value left out of the bytes (as a sender gathers a video frame), the bytes
  // and the values joined are the same stream form.
  vq::TBytes head;
  std::vector<vq::TVqDataLeftOut> left_out;
  vq::SaveToBytesLeavingOut(*doc, 1, head, left_out);
  std::string gathered;
  size_t from = 0;
  for (const vq::TVqDataLeftOut& value : left_out) {
    Check(value.at >= from && value.at <= head.size(), "a value left out is out of place");
    gathered.append(reinterpret_cast<const char*>(head.data()) + from, value.at - from);
    gathered.append(reinterpret_cast<const char*>(value.data), value.size);
    from = value.at;
  }
  gathered.append(reinterpret_cast<const char*>(head.data()) + from, head.size() - from);
  Check(gathered == bytes, "the bytes with values left out do not gather to the stream form");
  if (used <= 4096) {
    vq::IVqDataPtr back = vq::VqDataFromText(vq::VqDataToText(doc));
    Check(back->SaveToString() == bytes, "text form does not build the same bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  ++data;
  --size;
  vq::IVqDataPtr doc = vq::CreateVqData();
  try {
    switch (mode) {
      case 0: {
        size_t used = doc->LoadFromBuffer(data, size);
        CheckRoundTrip(doc, data, used);
        break;
      }
      case 1: {
        size_t used = doc->LoadFromBuffer(data, size, true);
        CheckRoundTrip(doc, data, used);
        doc->GetCount();  // parses the packed form now
        CheckRoundTrip(doc, data, used);
        break;
      }
      case 2: {
        size_t used = doc->LoadFromBuffer(data, size, true, {"?", "Data", "?"});
        CheckRoundTrip(doc, data, used);
        break;
      }
      case 3: {
        // The file form through a real file: checksum, then the stream form before it.
        char path[] = "/tmp/vq_data_fuzz_XXXXXX";
        int fd = ::mkstemp(path);
        if (fd < 0) return 0;
        bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
        ::close(fd);
        try {
          if (written) doc->LoadFromFile(path);
        } catch (...) {
          ::unlink(path);
          throw;
        }
        ::unlink(path);
        break;
      }
    }
    // Walk every value through the typed readers as well.
    for (int i = 0; i < doc->GetCount(); ++i) {
      (void)doc->ReadString(i);
      (void)doc->ReadText(i);
      (void)doc->ReadRawData(i);
      vq::TVqVarArray va = doc->ReadVarArray(i);
      for (size_t k = 0; k < va.Count(); ++k) {
        (void)va.AsString(k);
        (void)va.AsDouble(k);
      }
      (void)doc->ReadVqData(i)->GetCount();
    }
  } catch (const vq::EVqDataException&) {
    // A failed load leaves the document empty; a packed document that fails when first
    // parsed keeps its block and fails again on the next use.
    if (!doc->IsPacked()) Check(doc->GetCount() == 0 || mode == 3, "a failed load left items behind");
  } catch (const vq::Exception&) {
    // File errors of the file form.
  }
  return 0;
}

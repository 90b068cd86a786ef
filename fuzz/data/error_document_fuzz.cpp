// A peer's error document: whatever it holds, turning it into a remote exception, reading its
// text and relaying it onwards must not crash, hang or follow anything from the wire.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "data/messages/error_document.h"
#include "data/messages/messages_handler.h"
#include "data/messages/vq_exception.h"
#include "data/vq_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool initialised = [] {
    vq::InitMessages();
    return true;
  }();
  (void)initialised;

  vq::IVqDataPtr doc;
  try {
    doc = vq::CreateVqDataFromBytes(std::span<const uint8_t>(data, size));
  } catch (const std::exception&) {
    return 0;  // not a document: the link layer refuses it before we see it
  }
  try {
    vq::RaiseExceptionFromErrorDocument(*doc);
  } catch (const vq::EVqRemoteVqException& e) {
    (void)vq::CreateErrorDocument(e)->SaveToBytes();
    (void)vq::GetFormattedMessage(e.MessageCode(), e.MessageArgs());
  } catch (const vq::EVqRemoteException& e) {
    (void)vq::CreateErrorDocument(e)->SaveToBytes();
  } catch (const std::exception&) {
    // Reading an item of an unexpected shape may raise the document's own error.
  }
  return 0;
}

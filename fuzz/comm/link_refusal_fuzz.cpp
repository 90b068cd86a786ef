// Feeds outside bytes to what a listener out of descriptors says to a link it refuses: the
// frames a peer sends before its login (version info, link type, ConnectionInfo or SessionInfo,
// the first command), cut into pieces as the socket may deliver them. Nothing may crash, hang or
// grow without bound; malformed input raises, and the link is then closed.
//
// Input: byte 0 picks the server's TLS level (bits 0-1) and the piece size (bits 2-7, 1 to 64);
// the rest is the peer's byte stream.
#include <cstdint>
#include <exception>
#include <span>

#include "comm/manager/link_refusal.h"
#include "core/bytes.h"
#include "core/guid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto support = static_cast<vq::TVqCommunicationSSLSupport>(data[0] & 3);
  const size_t piece = static_cast<size_t>(data[0] >> 2) + 1;
  auto refusal = vq::CreateLinkRefusal(vq::TGUID{}, support, "busy");
  vq::TBytes reply;
  try {
    for (size_t at = 1; at < size; at += piece) {
      const size_t n = piece < size - at ? piece : size - at;
      if (refusal->Take(std::span<const uint8_t>(data + at, n), reply)) break;
    }
  } catch (const std::exception&) {
    // Malformed input: the refusing thread closes the link.
  }
  (void)refusal->Said();
  return 0;
}

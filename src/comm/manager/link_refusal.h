// What a link hears when the listener cannot take it for lack of descriptors: the protocol's
// own steps up to the first place it has a refusal, then that refusal with the given text, so
// that the peer learns at once why, rather than "Not connected." from a link closed unanswered.
//   "Connection" link: the plain handshake, the connection result (a mobile peer of a version
//                      that is not served still gets its mobile refusal), then its first
//                      command ("Login") answered with the login failure carrying the text
//                      ("Noop" is answered as ever).
//   "Session" link:    the plain handshake, then the session's failure result, the text as
//                      its reason.
// A link whose TLS levels need TLS is closed after its version info (the refusing thread runs
// no TLS); one whose levels cannot agree gets the TLS-required reply, as it would anyway. A
// peer that sends what no peer of the protocol sends is closed without more.
#pragma once

#include <memory>
#include <string>

#include "comm/handshake/ssl_support.h"
#include "comm/transport/tcp_listener.h"
#include "core/guid.h"

namespace vq {

std::unique_ptr<IVqLinkRefusal> CreateLinkRefusal(const TGUID& local_host_id, TVqCommunicationSSLSupport support,
                                                  const std::string& text);

}  // namespace vq

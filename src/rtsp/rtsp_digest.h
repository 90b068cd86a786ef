// The Digest credentials of a player's "Authorization" header (RFC 2069 form), read with
// GStreamer's parser of authentication headers. Players write these headers before any password
// is proven, so the reading is checked byte by byte (fuzz/rtsp/rtsp_digest_fuzz.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

typedef struct _GstRTSPMessage GstRTSPMessage;

namespace vq {

struct TRTSPDigestCredentials {
  std::string User, Realm, Nonce, Uri, Response;
  bool Qop = false;  // the player asked for a quality of protection (which we do not take)
};

// The first Digest credentials among the request's "Authorization" headers; nullopt when none.
std::optional<TRTSPDigestCredentials> RTSPReadDigest(GstRTSPMessage* request);
// The same for one header value, as a request carrying it would give (text after a zero byte
// is not part of a header).
std::optional<TRTSPDigestCredentials> RTSPReadDigestHeader(std::string_view value);

}  // namespace vq

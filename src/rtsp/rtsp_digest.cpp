/*
 * Copies the Digest fields out of GStreamer's parsed Authorization credentials; the header-value
 * form wraps its text in a temporary request and goes through the same reader, so both follow the
 * same rules.
 */
#include "rtsp/rtsp_digest.h"

#include <gst/rtsp/gstrtspmessage.h>

namespace vq {

std::optional<TRTSPDigestCredentials> RTSPReadDigest(GstRTSPMessage* request) {
  GstRTSPAuthCredential** credentials = gst_rtsp_message_parse_auth_credentials(request, GST_RTSP_HDR_AUTHORIZATION);
  if (!credentials) return std::nullopt;
  std::optional<TRTSPDigestCredentials> found;
  for (GstRTSPAuthCredential** c = credentials; *c && !found; ++c) {
    if ((*c)->scheme != GST_RTSP_AUTH_DIGEST || !(*c)->params) continue;
    TRTSPDigestCredentials d;
    // Names are matched exactly, a repeated one overwrites the earlier value, and an absent one
    // leaves its field empty, which the caller must check.
    for (GstRTSPAuthParam** p = (*c)->params; *p; ++p) {
      if (!(*p)->name || !(*p)->value) continue;
      const std::string_view name((*p)->name);
      if (name == "username") d.User = (*p)->value;
      else if (name == "realm") d.Realm = (*p)->value;
      else if (name == "nonce") d.Nonce = (*p)->value;
      else if (name == "uri") d.Uri = (*p)->value;
      else if (name == "response") d.Response = (*p)->value;
      else if (name == "qop") d.Qop = true;
    }
    found = std::move(d);
  }
  // The fields in found are copies, so the parsed credentials can be freed here.
  gst_rtsp_auth_credentials_free(credentials);
  return found;
}

std::optional<TRTSPDigestCredentials> RTSPReadDigestHeader(std::string_view value) {
  GstRTSPMessage* request = nullptr;
  if (gst_rtsp_message_new_request(&request, GST_RTSP_DESCRIBE, "rtsp://127.0.0.1/") != GST_RTSP_OK) return std::nullopt;
  // The header is passed on as a C string, so the text is cut at its first zero byte.
  const std::string text(value.substr(0, value.find('\0')));
  gst_rtsp_message_add_header(request, GST_RTSP_HDR_AUTHORIZATION, text.c_str());
  std::optional<TRTSPDigestCredentials> found = RTSPReadDigest(request);
  gst_rtsp_message_free(request);
  return found;
}

}  // namespace vq

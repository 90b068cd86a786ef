// What an RTSP request names, read from its URL: the stream name a player asked for, and the
// part of the path that belongs to one stream of that session. Players write these paths, so
// they are checked byte by byte before any of them reaches the site or a log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vq {

// The longest stream name taken from a URL; longer paths are refused.
inline constexpr size_t kRTSPMaxSessionName = 1024;

// The stream name of a request path ("/front%20door/" gives "front door"): percent escapes
// decoded, the leading slash and trailing slashes removed, and a trailing "stream=N" step (the
// control name this server gives its streams) dropped. Nullopt for a path that is empty, not
// absolute, longer than kRTSPMaxSessionName, badly escaped, not UTF-8, or holding control
// characters once decoded.
std::optional<std::string> RTSPSessionNameFromPath(std::string_view abspath);

// The decoded path of a request without its leading and trailing slashes, checked as above but
// keeping a control step; nullopt where RTSPSessionNameFromPath refuses.
std::optional<std::string> RTSPDecodedPath(std::string_view abspath);

// True when `path` (decoded, as RTSPDecodedPath gives it) lies under the stream name `name`:
// the name itself or one of its steps ("name/stream=0").
bool RTSPPathIsUnder(std::string_view path, std::string_view name);

// The rest of `path` after `name`, empty or beginning with "/"; RTSPPathIsUnder must hold.
std::string_view RTSPPathRest(std::string_view path, std::string_view name);

// Constant-time comparison of two digest responses (hex, either letter case).
bool RTSPDigestResponsesEqual(std::string_view expected, std::string_view received);

}  // namespace vq

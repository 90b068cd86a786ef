#include "gateway/gateway_config.h"

#include <ini.h>

#include <charconv>
#include <fstream>
#include <iterator>

#include "core/text.h"
#include "data/messages/vq_exception.h"
#include "gateway/gateway_errors.h"

namespace vq {
namespace {

std::optional<int32_t> ParseInt(std::string_view text) {
  text = Trim(text);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct ParseState {
  TVqGatewayConfig config;
  std::string bad_key;
};

int OnEntry(void* user, const char* section_c, const char* name_c, const char* value_c) {
  auto& state = *static_cast<ParseState*>(user);
  const std::string_view section(section_c), name(name_c), value(value_c);
  TVqGatewayConfig& c = state.config;
  if (section == "Options" && name == "Port") {
    c.Port = ParseInt(value).value_or(kGatewayDefaultPort);
  } else if (section == "Servers") {
    if (auto address = ParseGatewayServerEntry(value)) c.Servers.push_back(*address);
  } else if (section == "TCP" && name == "SendFrameBufferSize") {
    if (auto size = ParseInt(value)) c.SendFrameBufferSize = *size;
  } else if (section == "TCP" && (name == "MaxLinksBeforeLogin" || name == "MaxLinksBeforeLoginPerAddress")) {
    const auto count = ParseInt(value);
    if (count && *count > 0) {
      (name == "MaxLinksBeforeLogin" ? c.PreLogin.MaxWaiting : c.PreLogin.MaxWaitingPerAddress) =
          static_cast<uint32_t>(*count);
    }
  } else if (section == "Push" && name == "ServiceAccountFile") {
    c.PushServiceAccountFile = Trim(value);
  } else if (section == "TLS") {
    if (name == "Level") {
      auto level = ParseGatewayTlsLevel(Trim(value));
      if (!level) {
        state.bad_key = "[TLS] Level \"" + std::string(value) + "\" (use off, avoid, prefer or require)";
        return 0;
      }
      c.TlsLevel = *level;
    } else if (name == "RootCA") {
      c.Tls.RootCA = Trim(value);
    } else if (name == "GatewayCA") {
      c.Tls.GatewayCA = Trim(value);
    } else if (name == "Certificate") {
      c.Tls.Certificate = Trim(value);
    } else if (name == "PrivateKey") {
      c.Tls.PrivateKey = Trim(value);
    } else if (name == "PassPhraseFile") {
      c.Tls.PassPhrase = Trim(value);
    }
  }
  return 1;
}

}  // namespace

std::optional<TVqCommunicationSSLSupport> ParseGatewayTlsLevel(std::string_view text) {
  if (text == "off") return csDisabled;
  if (text == "avoid") return csAvoidSSL;
  if (text == "prefer") return csPreferSSL;
  if (text == "require") return csSSLRequired;
  return std::nullopt;
}

std::optional<TVqNetworkAddress> ParseGatewayServerEntry(std::string_view value) {
  if (Trim(value).empty()) return std::nullopt;
  TVqNetworkAddress address;
  if (!TVqNetworkAddress::TryParse(value, kSiteServerDefaultPort, address)) {
    throw VqException("gateway configuration: bad [Servers] entry \"" + std::string(value) +
                      "\" (a port must lie in 1-65535)");
  }
  address.IP = std::string(Trim(address.IP));
  if (address.IP.empty()) return std::nullopt;
  return address;
}

TVqGatewayConfig ParseGatewayConfig(const std::string& ini_text) {
  ParseState state;
  const int line = ini_parse_string(ini_text.c_str(), &OnEntry, &state);
  if (!state.bad_key.empty()) throw EVqGateway("gateway configuration: bad " + state.bad_key);
  if (line > 0) throw EVqGateway("gateway configuration: syntax error on line " + std::to_string(line));
  if (state.config.Servers.empty()) throw VqException("No server(s) specified!");
  return std::move(state.config);
}

TVqGatewayConfig LoadGatewayConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return ParseGatewayConfig(text);
}

}  // namespace vq

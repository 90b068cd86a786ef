/*
 * Turns the gateway's INI text into a TVqGatewayConfig. LoadGatewayConfig reads the file,
 * ParseGatewayConfig has platform::ParseIniText split it, and every entry that KnownKey accepts
 * goes through Apply, which overwrites a default of the struct or appends a server. KnownKey
 * stands before Apply, so a new setting has to be added to both. Slips that can be passed over
 * become lines in Notes, while a port out of range, an unknown TLS level or an empty server list
 * raises. File settings are resolved last, once the parsing has succeeded.
 */
#include "gateway/gateway_config.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "core/text.h"
#include "data/messages/vq_exception.h"
#include "gateway/gateway_errors.h"
#include "platform/ini_file.h"
#include "rtspserver/rtsp_server_config.h"

namespace vq {
namespace {

// The keys the gateway reads, section by section; [Servers] takes any key. The RTSP server's
// section is read by the RTSP server from the same file.
bool KnownKey(std::string_view section, std::string_view key) {
  using platform::IniNameEquals;
  auto any_of = [&](std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys) {
      if (IniNameEquals(key, k)) return true;
    }
    return false;
  };
  if (IniNameEquals(section, "Servers")) return true;
  if (IniNameEquals(section, "Options")) return any_of({"Port"});
  if (IniNameEquals(section, "TCP")) {
    return any_of({"SendFrameBufferSize", "MaxLinksBeforeLogin", "MaxLinksBeforeLoginPerAddress", "MaxLoginsPerUser",
                   "MaxLoginsPerAddress", "MaxLoginsAtOnce"});
  }
  if (IniNameEquals(section, "Push")) return any_of({"ServiceAccountFile"});
  if (IniNameEquals(section, "TLS")) {
    return any_of({"Level", "RootCA", "GatewayCA", "Certificate", "PrivateKey", "PassPhraseFile"});
  }
  // Apply has no branch for these keys. They count as known so that the RTSP server's settings in
  // the shared file are not noted as unknown.
  if (IniNameEquals(section, kRTSPServerConfigSection)) {
    for (std::string_view k : kRTSPServerConfigKeys) {
      if (IniNameEquals(key, k)) return true;
    }
  }
  return false;
}

// Writes one entry into the config; an entry without a branch here changes nothing. A [TCP] value
// that is no integer leaves its setting as it was, whereas a bad port or TLS level raises and ends
// the parsing.
void Apply(const platform::TIniEntry& entry, TVqGatewayConfig& c) {
  using platform::IniNameEquals;
  const std::string_view section(entry.Section), name(entry.Key), value(entry.Value);
  auto is = [&](std::string_view s, std::string_view k) { return IniNameEquals(section, s) && IniNameEquals(name, k); };
  if (is("Options", "Port")) {
    // Text that is no integer gives 53560 without a raise; 70000 is an integer and is refused by
    // the range check below.
    c.Port = platform::ParseIniInteger(value).value_or(kGatewayDefaultPort);
    // A number past the port range would be cut to 16 bits by the listener: another port.
    if (c.Port < 0 || c.Port > 65535) {
      throw VqException("gateway configuration: bad [Options] Port \"" + std::string(value) + "\" on line " +
                        std::to_string(entry.Line) + " (a port must lie in 0-65535; 0: any free port)");
    }
  } else if (IniNameEquals(section, "Servers")) {
    // The key's name plays no part here, but the first of a repeated key counts, so two servers
    // need two different keys. An entry without a host is passed over.
    if (auto address = ParseGatewayServerEntry(value)) c.Servers.push_back(*address);
  } else if (is("TCP", "SendFrameBufferSize")) {
    // Left unset when the value is no integer, which keeps "not given" apart from any number.
    if (auto size = platform::ParseIniInteger(value)) c.SendFrameBufferSize = *size;
  } else if (is("TCP", "MaxLinksBeforeLogin") || is("TCP", "MaxLinksBeforeLoginPerAddress")) {
    const auto count = platform::ParseIniInteger(value);
    // Tested while the number is still signed: -1 cast to uint32_t would become 4294967295, in
    // effect no limit.
    if (count && *count > 0) {
      (IniNameEquals(name, "MaxLinksBeforeLogin") ? c.PreLogin.MaxWaiting : c.PreLogin.MaxWaitingPerAddress) =
          static_cast<uint32_t>(*count);
    }
  } else if (is("TCP", "MaxLoginsPerUser") || is("TCP", "MaxLoginsPerAddress")) {
    const auto count = platform::ParseIniInteger(value);
    if (count && *count > 0) {
      (IniNameEquals(name, "MaxLoginsPerUser") ? c.MaxLoginsPerUser : c.MaxLoginsPerAddress) =
          static_cast<uint32_t>(*count);
    }
  } else if (is("TCP", "MaxLoginsAtOnce")) {
    const auto count = platform::ParseIniInteger(value);
    if (count && *count > 0) c.MaxLoginsAtOnce = static_cast<uint32_t>(*count);
  } else if (is("Push", "ServiceAccountFile")) {
    c.PushServiceAccountFile = value;
  } else if (is("TLS", "Level")) {
    auto level = ParseGatewayTlsLevel(value);
    // Raises instead of falling back: a misspelt "requird" would otherwise run as csPreferSSL,
    // less strict than the operator asked for.
    if (!level) {
      throw EVqGateway("gateway configuration: bad [TLS] Level \"" + std::string(value) +
                       "\" on line " + std::to_string(entry.Line) + " (use off, avoid, prefer or require)");
    }
    c.TlsLevel = *level;
  } else if (is("TLS", "RootCA")) {
    c.Tls.RootCA = value;
  } else if (is("TLS", "GatewayCA")) {
    c.Tls.GatewayCA = value;
  } else if (is("TLS", "Certificate")) {
    c.Tls.Certificate = value;
  } else if (is("TLS", "PrivateKey")) {
    c.Tls.PrivateKey = value;
  } else if (is("TLS", "PassPhraseFile")) {
    // The path of the file, not the phrase itself, so it is resolved like the other file settings.
    c.Tls.PassPhrase = value;
  }
}

// A file setting that names no absolute path: under systemd, the credential of that name.
void ResolveFile(std::string& file, const std::string& credentials_dir) {
  // An empty setting has to stay empty, since that means "not given"; joined to the folder it
  // would become a path. With the folder /run/cred, "gw.pem" becomes /run/cred/gw.pem and
  // "/etc/gw.pem" stays.
  if (file.empty() || file.front() == '/' || credentials_dir.empty()) return;
  file = (std::filesystem::path(credentials_dir) / file).string();
}

}  // namespace

// Takes the four words in any letter case. The nullopt for other text leaves the raise to Apply,
// which knows the line number to name.
std::optional<TVqCommunicationSSLSupport> ParseGatewayTlsLevel(std::string_view text) {
  using platform::IniNameEquals;
  if (IniNameEquals(text, "off")) return csDisabled;
  if (IniNameEquals(text, "avoid")) return csAvoidSSL;
  if (IniNameEquals(text, "prefer")) return csPreferSSL;
  if (IniNameEquals(text, "require")) return csSSLRequired;
  return std::nullopt;
}

std::optional<TVqNetworkAddress> ParseGatewayServerEntry(std::string_view value) {
  if (Trim(value).empty()) return std::nullopt;
  TVqNetworkAddress address;
  // A port out of range, as in "host:70000", raises here, while "host" alone gets port 53540.
  if (!TVqNetworkAddress::TryParse(value, kSiteServerDefaultPort, address)) {
    throw VqException("gateway configuration: bad [Servers] entry \"" + std::string(value) +
                      "\" (a port must lie in 1-65535)");
  }
  address.IP = std::string(Trim(address.IP));
  // Tested again after the trim, because an entry such as " :53540" is not blank as a whole and
  // still names no host.
  if (address.IP.empty()) return std::nullopt;
  return address;
}

TVqGatewayConfig ParseGatewayConfig(const std::string& ini_text) {
  const platform::TIniText ini = platform::ParseIniText(ini_text);
  TVqGatewayConfig config;
  for (int line : ini.Skipped) {
    config.Notes.push_back("gateway configuration: line " + std::to_string(line) +
                           " is skipped (neither a [section] nor a key = value line)");
  }
  for (const platform::TIniRepeat& repeat : ini.Repeats) {
    // An unknown key given twice gets no note here; the loop below names it as unknown, and saying
    // which one counts would mislead.
    if (!KnownKey(repeat.Entry.Section, repeat.Entry.Key)) continue;
    config.Notes.push_back("gateway configuration: [" + repeat.Entry.Section + "] " + repeat.Entry.Key + " on line " +
                           std::to_string(repeat.Entry.Line) + " is given before, on line " +
                           std::to_string(repeat.FirstLine) + ": the first one counts");
  }
  std::vector<std::pair<std::string, std::string>> unknown;
  for (const platform::TIniEntry& entry : ini.Entries) {
    if (!KnownKey(entry.Section, entry.Key)) {
      // Compared as the INI reader compares names, so [TCP] Foo and [tcp] foo share one note. The
      // note names the line of the first.
      const bool told = std::any_of(unknown.begin(), unknown.end(), [&](const auto& seen) {
        return platform::IniNameEquals(seen.first, entry.Section) && platform::IniNameEquals(seen.second, entry.Key);
      });
      if (!told) {
        unknown.emplace_back(entry.Section, entry.Key);
        config.Notes.push_back("gateway configuration: [" + entry.Section + "] " + entry.Key + " on line " +
                               std::to_string(entry.Line) + " is not a setting of the gateway: ignored");
      }
      continue;
    }
    // Read whole, as the platform's reader does: what looks like a comment is part of the value.
    if (entry.Value.find(" ;") != std::string::npos || entry.Value.find("\t;") != std::string::npos) {
      config.Notes.push_back("gateway configuration: the value of [" + entry.Section + "] " + entry.Key +
                             " on line " + std::to_string(entry.Line) +
                             " is read whole, \";\" and all: a value holds no comment");
    }
    Apply(entry, config);
  }
  // Checked after the loop because blank or hostless [Servers] entries add nothing: a section full
  // of them ends here too.
  if (config.Servers.empty()) throw VqException("No server(s) specified!");
  return config;
}

TVqGatewayConfig LoadGatewayConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  // A file that cannot be opened leaves the text empty, so the caller sees "No server(s)
  // specified!" and no error about the file.
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  TVqGatewayConfig config = ParseGatewayConfig(text);
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  ResolveGatewayConfigFiles(config, credentials ? credentials : "");
  return config;
}

void ResolveGatewayConfigFiles(TVqGatewayConfig& config, const std::string& credentials_dir) {
  // Holds pointers, so the settings are changed in place. A new file setting must join this list,
  // or a relative name will not be looked up in the credentials folder.
  for (std::string* file : {&config.PushServiceAccountFile, &config.Tls.RootCA, &config.Tls.GatewayCA,
                            &config.Tls.Certificate, &config.Tls.PrivateKey, &config.Tls.PassPhrase}) {
    ResolveFile(*file, credentials_dir);
  }
}

}  // namespace vq

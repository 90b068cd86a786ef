// TLS material and levels for the tools: the level names people type on a command line, and
// the context setup that loads a CA, a certificate and its key from PEM files. Both tools
// present a certificate and require the peer's, as every process of the system does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "comm/handshake/ssl_support.h"
#include "comm/manager/communication.h"

namespace vq::tools {

// "avoid", "prefer", "require" (and "off" for no TLS at all); nullopt for anything else.
std::optional<TVqCommunicationSSLSupport> ParseTlsLevel(std::string_view text);
std::string TlsLevelName(TVqCommunicationSSLSupport level);

struct TlsFiles {
  std::string ca;    // the CA that signs peers' certificates (PEM)
  std::string cert;  // own certificate (PEM), optionally followed by its chain
  std::string key;   // own private key (PEM, not encrypted)

  bool Empty() const { return ca.empty() && cert.empty() && key.empty(); }
  // All three given.
  bool Complete() const { return !ca.empty() && !cert.empty() && !key.empty(); }
};

// Reads the three files now (so a missing file fails at start, naming the file) and returns
// the setup for IVqCommunication::InitSSLCtx: trust the CA, present the certificate with the
// chain that follows it in its file, require and verify the peer's certificate (depth 1).
// Raises std::runtime_error naming the file that cannot be read or holds no PEM block.
TVqSSLCtxSetup MakeTlsSetup(const TlsFiles& files);

// Gives the manager its TLS context from the files (when any are given) and its level.
// Raises std::runtime_error when a TLS level other than avoid/off is asked without all three
// files, or when the material is refused (key not matching the certificate, bad PEM).
void ConfigureTls(IVqCommunication& communication, const TlsFiles& files, TVqCommunicationSSLSupport level);

}  // namespace vq::tools

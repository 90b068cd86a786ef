/*
 * Turns the service account's credential file into a checked TVqPushServiceAccount or raises
 * EVqPush. LoadPushServiceAccount judges the file's type, mode and size, reads it whole and hands
 * the text to ParsePushServiceAccount, which fetches the members through Member and then tests
 * their content. The error texts built here name the member or the path but leave out values,
 * because the private key passes through this code.
 */
#include "push/push_service_account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "push/push_errors.h"

namespace vq {
namespace {

// Credential files are a few kilobytes; a larger one is not a credential.
constexpr size_t kMaxAccountFileBytes = 64 * 1024;

// A JSON null counts as missing, but an empty string counts as present and does not get the
// fallback: "token_uri": "" comes back empty and is then refused by RequireHttps.
std::string Member(const nlohmann::json& doc, const char* name, bool required, std::string fallback = {}) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) {
    if (required) throw EVqPush(std::string("push service account: \"") + name + "\" is missing");
    return fallback;
  }
  if (!it->is_string()) throw EVqPush(std::string("push service account: \"") + name + "\" is not a string");
  return it->get<std::string>();
}

void RequireHttps(const std::string& url, const char* name) {
  // Only the scheme and a host: a path, query or user part would change where the request goes.
  if (url.rfind("https://", 0) != 0 || url.size() <= 8) {
    throw EVqPush(std::string("push service account: \"") + name + "\" must be an https URL");
  }
  for (char c : url) {
    // Without the cast a byte above 0x7F would be negative where char is signed, and would be
    // refused as if it were a control character.
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\\') {
      throw EVqPush(std::string("push service account: \"") + name + "\" holds a blank or control character");
    }
  }
}

// A key written with its line breaks as the two characters backslash and n (as credential
// texts are pasted) is turned back into PEM lines.
std::string UnescapeLineBreaks(std::string key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    // The bound on i + 1 keeps a backslash that ends the text as it is. The four characters A, \,
    // n, B become three, with a line break in the middle; other escapes pass unchanged.
    if (key[i] == '\\' && i + 1 < key.size() && key[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += key[i];
    }
  }
  return out;
}

}  // namespace

std::string TVqPushServiceAccount::SendUri() const {
  // Trailing slashes are taken off so that an endpoint written with one does not yield
  // "//v1/projects/".
  std::string base = SendEndpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/projects/" + ProjectID + "/messages:send";
}

TVqPushServiceAccount ParsePushServiceAccount(std::string_view json_text) {
  // The last argument turns parse exceptions off: bad text gives a discarded value, which the next
  // line turns into EVqPush.
  nlohmann::json doc = nlohmann::json::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw EVqPush("push service account: the file is not a JSON object");
  TVqPushServiceAccount account;
  account.ClientEmail = Member(doc, "client_email", true);
  account.PrivateKeyPem = UnescapeLineBreaks(Member(doc, "private_key", true));
  account.ProjectID = Member(doc, "project_id", true);
  account.TokenUri = Member(doc, "token_uri", false, kPushDefaultTokenUri);
  account.SendEndpoint = Member(doc, "send_endpoint", false, kPushDefaultSendEndpoint);
  account.Scope = Member(doc, "scope", false, kPushDefaultScope);
  account.CAFile = Member(doc, "ca_file", false);
  if (account.ClientEmail.empty()) throw EVqPush("push service account: \"client_email\" is empty");
  if (account.PrivateKeyPem.find("-----BEGIN") == std::string::npos) {
    throw EVqPush("push service account: \"private_key\" is not a PEM key");
  }
  // The project ID becomes a segment of the send path: it starts with a letter or digit (so it
  // is never "." or "..") and holds no "..".
  if (account.ProjectID.empty() || !std::isalnum(static_cast<unsigned char>(account.ProjectID[0])) ||
      account.ProjectID.find("..") != std::string::npos ||
      account.ProjectID.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:") !=
          std::string::npos) {
    throw EVqPush("push service account: \"project_id\" is empty or holds characters a project ID has not");
  }
  RequireHttps(account.TokenUri, "token_uri");
  RequireHttps(account.SendEndpoint, "send_endpoint");
  RequireHttps(account.Scope, "scope");
  return account;
}

TVqPushServiceAccount LoadPushServiceAccount(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    throw EVqPush("push service account file " + path + " cannot be read: " + std::strerror(errno));
  }
  // Tested before the open, as opening a FIFO for reading would block until a writer came. stat
  // follows symbolic links, so type, mode and size are those of the target.
  if (!S_ISREG(st.st_mode)) throw EVqPush("push service account file " + path + " is not a regular file");
  // Any group or other bit refuses the file, not just read: 0640 leaves 040 and fails, 0600 and
  // 0400 leave 0 and pass.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw EVqPush("push service account file " + path +
                  " may be read by other users; it holds a private key (chmod 600 it)");
  }
  if (static_cast<size_t>(st.st_size) > kMaxAccountFileBytes) {
    throw EVqPush("push service account file " + path + " is too large for a credential");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EVqPush("push service account file " + path + " cannot be read: " + std::strerror(errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read's error is kept first.
      const int error = errno;
      ::close(fd);
      throw EVqPush("push service account file " + path + " cannot be read: " + std::strerror(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // The size from stat is out of date if the file grows meanwhile; this stops the reading at
    // most one buffer beyond the limit.
    if (text.size() > kMaxAccountFileBytes) {
      ::close(fd);
      throw EVqPush("push service account file " + path + " is too large for a credential");
    }
  }
  ::close(fd);
  try {
    return ParsePushServiceAccount(text);
  } catch (const EVqPush& e) {
    // The parser does not know the path, so it is added here.
    throw EVqPush(std::string(e.what()) + " (" + path + ")");
  }
}

}  // namespace vq

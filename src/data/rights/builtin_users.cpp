/*
 * Supplies the gateway's built-in user, the account it shares with the site servers, and answers
 * questions about its ID, names, password and rights. The password and token come from a settings
 * file, either a systemd credential or a file in the keys folder that is made with random values
 * when absent. BuiltInGatewayUser loads them once per folder and keeps the result under gUserLock.
 * Queries about names and rights rest on constants and do not touch the file.
 */
#include "data/rights/builtin_users.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "data/crypto/crypto_errors.h"
#include "data/crypto/key_files.h"
#include "data/crypto/secure_random.h"
#include "data/crypto/vq_keys.h"
#include "data/rights/right_paths.h"
#include "data/vq_data.h"

namespace vq {

namespace {

const char kUserFile[] = "builtin-gateway-user";

std::string RandomFrom(std::string_view alphabet, size_t length) {
  std::string out;
  out.reserve(length);
  // The alphabet must not be empty, since its size is the bound for the random index.
  for (size_t i = 0; i < length; ++i) out += alphabet[SecureRandomBelow(static_cast<uint32_t>(alphabet.size()))];
  return out;
}

std::string RandomPasswordBytes() {
  // The length itself varies, from 60 to 67 bytes. The bytes can have any value, so such a
  // password would not pass Printable and does not suit the text settings file.
  const size_t length = 60 + SecureRandomBelow(8);
  std::vector<uint8_t> bytes = SecureRandomBytes(length);
  return std::string(bytes.begin(), bytes.end());
}

// Folds only A to Z and does not depend on the locale; other bytes must match exactly.
bool AsciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Accepts 0x20 to 0x7e, so control characters and non-ASCII letters fail. An empty string passes,
// which is why ParseUserFile tests for an empty password separately.
bool Printable(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
  return true;
}

// "Password=...\nToken=...\n"; other lines and "#" comments are ignored.
void ParseUserFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& password,
                   std::string& token) {
  std::string text(bytes.begin(), bytes.end());
  bool have_password = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Lets a file saved with CRLF line ends work; otherwise the carriage return would become part
    // of the password and fail Printable.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first "=", so a value may contain more of them: "Password=a=b" gives "a=b".
    // Blanks are not trimmed, so "Password =x" has an unknown key and is skipped.
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (AsciiIEquals(key, "Password")) {
      // When a key is repeated, the last line wins.
      password = value;
      have_password = true;
    } else if (AsciiIEquals(key, "Token")) {
      token = value;
    }
  }
  // The password is required, while the token may be absent or empty. The error names the file but
  // not its contents.
  if (!have_password || password.empty() || password.size() > 255 || !Printable(password) ||
      token.size() > 255 || !Printable(token))
    throw ECryptException("Malformed built-in user settings: " + path);
}

TVqBuiltInCommunicationUser LoadGatewayUser(const std::string& folder, std::string& origin) {
  // A service under systemd may be handed the site's file as a credential (LoadCredential=):
  // it is read there, and never made there.
  if (const char* credentials = std::getenv("CREDENTIALS_DIRECTORY"); credentials != nullptr && *credentials != 0) {
    const std::string handed = std::string(credentials) + "/" + kUserFile;
    // When nothing is read here, the keys folder is tried next. A credential that is read but
    // malformed raises instead of falling back.
    if (auto bytes = ReadKeyFile(handed)) {
      std::string password, token;
      ParseUserFile(handed, *bytes, password, token);
      origin = "the credential " + handed;
      return TVqBuiltInCommunicationUser::Create(BuiltInGatewayUserID(), password, token, "CorvaneGateway");
    }
  }
  // No separator is added, so the folder must already end with one.
  const std::string path = folder + kUserFile;
  auto bytes = ReadKeyFile(path);
  if (!bytes) {
    static const char kPasswordAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!#%+:@";
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string content = "# Built-in gateway user, shared with the site servers. Keep private.\n";
    // The "- 1" leaves out the terminating NUL of the array, which could otherwise be drawn as a
    // character.
    content += "Password=" + RandomFrom({kPasswordAlphabet, sizeof kPasswordAlphabet - 1}, 40) + "\n";
    content += "Token=" + RandomFrom({kLetters, sizeof kLetters - 1}, 19) + "\n";
    EnsurePrivateFolder(folder);
    // Mode 0600 gives access to the owner alone. The folder has to exist first, hence the call
    // before.
    CreateKeyFileExclusive(path, std::vector<uint8_t>(content.begin(), content.end()), 0600);
    // Read back and parsed like an existing file, so the user returned is the one on disk.
    bytes = ReadKeyFile(path);
    if (!bytes) throw ECryptException("Built-in user settings vanished: " + path);
    origin = path + ", made now with a new password: a site knows it only from a copy of this file";
  } else {
    origin = path;
  }
  std::string password, token;
  ParseUserFile(path, *bytes, password, token);
  return TVqBuiltInCommunicationUser::Create(BuiltInGatewayUserID(), password, token, "CorvaneGateway");
}

// Guards gUsersByFolder and is also held while a user is loaded, so two threads asking first at
// the same time do not both create the file.
std::mutex gUserLock;
struct TLoadedUser {
  TVqBuiltInCommunicationUser User;
  std::string Origin;
};
// Entries are not refreshed or dropped, so an edited settings file takes effect only in a new
// process.
std::map<std::string, TLoadedUser> gUsersByFolder;

}  // namespace

TVqBuiltInCommunicationUser TVqBuiltInCommunicationUser::Create(const TGUID& AUserID, std::string APassword,
                                                                std::string AToken,
                                                                std::string AFriendlyLoginName) {
  TVqBuiltInCommunicationUser u;
  u.FUserID = AUserID;
  // The login name is two backslashes followed by the GUID text. GetLoginName and
  // GetUserIDByLoginName build the same form and must change together with it.
  u.FLoginName = "\\\\" + GUIDToString(AUserID);
  u.FFriendlyLoginName = std::move(AFriendlyLoginName);
  u.FPassword = std::move(APassword);
  u.FToken = std::move(AToken);
  return u;
}

void TVqBuiltInCommunicationUser::GetPasswordAndToken(std::string& APassword, std::string& AToken) const {
  APassword = FPassword;
  AToken = FToken;
}

TPasswordWithText TVqBuiltInCommunicationUser::GetPasswordWithText() const {
  return TPasswordWithText::Create(FPassword, {}, FToken);
}

std::string TVqBuiltInCommunicationUser::GetFriendlyLoginName() const {
  return FFriendlyLoginName.empty() ? FLoginName : FFriendlyLoginName;
}

// The friendly name is not saved, so a user restored by LoadFromVqData shows its login name
// instead.
IVqDataPtr TVqBuiltInCommunicationUser::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  data->WriteGUID("UserID", FUserID);
  // Written raw because a generated password holds arbitrary bytes that need not be valid text.
  data->WriteStringRaw("Password", FPassword);
  if (!FToken.empty()) data->WriteText("Token", FToken);
  return data;
}

void TVqBuiltInCommunicationUser::LoadFromVqData(const IVqDataPtr& AData) {
  // Data without a UserID gets a new one, so loading it twice gives two different users.
  TGUID id = AData->Exists("UserID") ? AData->ReadGUID("UserID") : CreateGUID();
  std::string password = AData->ReadStringRaw("Password");
  std::string token = AData->ReadText("Token");
  *this = Create(id, std::move(password), std::move(token), {});
  // An empty stored password is replaced by a random one, so a loaded user does not end up with a
  // blank password.
  if (FPassword.empty()) FPassword = RandomPasswordBytes();
}

void TVqBuiltInCommunicationUser::GenerateBrandNewUser() {
  *this = Create(CreateGUID(), {}, {}, {});
  FPassword = RandomPasswordBytes();
}

const TGUID& BuiltInGatewayUserID() {
  static const TGUID id = StringToGUID("{10000000-1000-1000-1000-200000000000}");
  return id;
}

TVqBuiltInCommunicationUser BuiltInGatewayUser() {
  const std::string folder = GetKeysFolder();
  std::lock_guard<std::mutex> guard(gUserLock);
  auto it = gUsersByFolder.find(folder);
  if (it == gUsersByFolder.end()) {
    TLoadedUser loaded;
    // If loading raises, nothing has been stored and the next call tries again.
    loaded.User = LoadGatewayUser(folder, loaded.Origin);
    it = gUsersByFolder.emplace(folder, std::move(loaded)).first;
  }
  return it->second.User;
}

std::string BuiltInGatewayUserOrigin() {
  // Makes sure the entry exists. It must run before the guard below, because it locks the same
  // non-recursive mutex.
  BuiltInGatewayUser();
  const std::string folder = GetKeysFolder();
  std::lock_guard<std::mutex> guard(gUserLock);
  auto it = gUsersByFolder.find(folder);
  return it == gUsersByFolder.end() ? std::string() : it->second.Origin;
}

const std::vector<std::string>& BuiltInGatewayUserRights() {
  static const std::vector<std::string> rights = {
      "AllAccess/SiteMgr/Client/MultiLogin", "AllAccess/DeviceMgr/Devices/View",
      "AllAccess/CameraMgr/Access",          "AllAccess/CameraMgr/View/Monitoring",
      "AllAccess/Alarm/Detectors/View",      "AllAccess/CameraMgr/View/Detectors",
      "AllAccess/CameraMgr/View",            "AllAccess/Security/RTSPUsers/View",
  };
  return rights;
}

bool TVqBuiltInCommunicationUsers::UserExists(const TGUID& AUserID) { return AUserID == BuiltInGatewayUserID(); }

bool TVqBuiltInCommunicationUsers::CheckRight(const TGUID& AUserID, const std::string& ARightID) {
  // Rights are answered for the built-in user alone; another ID gets false whatever the right.
  if (AUserID != BuiltInGatewayUserID()) return false;
  return CheckRightListContainsID(std::span<const std::string>(BuiltInGatewayUserRights()), ARightID);
}

bool TVqBuiltInCommunicationUsers::GetUserIDByLoginName(const std::string& ALoginName, TGUID& AUserID) {
  // The login name depends only on the ID, so no setting file is needed to answer.
  const std::string login = "\\\\" + GUIDToString(BuiltInGatewayUserID());
  // Compared without regard to case, so the hex digits of the GUID match in either case. AUserID
  // is left as it was when the name differs.
  if (!AsciiIEquals(ALoginName, login)) return false;
  AUserID = BuiltInGatewayUserID();
  return true;
}

bool TVqBuiltInCommunicationUsers::GetFriendlyLoginName(const TGUID& AUserID, std::string& AFriendlyLoginName) {
  AFriendlyLoginName.clear();
  if (!UserExists(AUserID)) return false;
  AFriendlyLoginName = "CorvaneGateway";
  return true;
}

bool TVqBuiltInCommunicationUsers::GetLoginName(const TGUID& AUserID, std::string& ALoginName) {
  ALoginName.clear();
  if (!UserExists(AUserID)) return false;
  ALoginName = "\\\\" + GUIDToString(AUserID);
  return true;
}

bool TVqBuiltInCommunicationUsers::GetPasswordByUserID(const TGUID& AUserID, std::string& APassword,
                                                       std::string& AToken) {
  APassword.clear();
  AToken.clear();
  // Tested first, so an unknown ID does not cause the settings file to be read or created. For the
  // built-in ID, errors from loading reach the caller.
  if (!UserExists(AUserID)) return false;
  BuiltInGatewayUser().GetPasswordAndToken(APassword, AToken);
  return true;
}

}  // namespace vq

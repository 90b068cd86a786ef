// The push service's formats on their own: the service account file, the signed JWT (checked
// by the openssl command line against the public key), the token request body, and how each
// v1 answer of the send endpoint is read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "push/push_errors.h"
#include "push/push_jwt.h"
#include "push/push_sender.h"
#include "push/push_service_account.h"
#include "push/push_token.h"
#include "support/push_service_standin.h"
#include "support/tool_process.h"

namespace vq {
namespace {

using testing::GetPushAccountKey;

nlohmann::json AccountDocument() {
  nlohmann::json doc;
  doc["project_id"] = "p-1";
  doc["private_key"] = GetPushAccountKey().private_key_pem;
  doc["client_email"] = "svc@p-1.example";
  return doc;
}

std::string Base64UrlDecode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  const std::string in = testing::ScratchPath("b64in"), out = testing::ScratchPath("b64out");
  std::ofstream(in) << text;
  EXPECT_EQ(std::system(("openssl base64 -d -A -in '" + in + "' -out '" + out + "'").c_str()), 0);
  const std::string bytes = testing::ReadTextFile(out);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  return bytes;
}

TEST(PushServiceAccount, ParsesDefaultsAndRefusesBadMembers) {
  nlohmann::json doc = AccountDocument();
  // Pasted credential texts carry their line breaks as backslash and n.
  std::string pasted = doc["private_key"];
  for (size_t at = pasted.find('\n'); at != std::string::npos; at = pasted.find('\n', at + 2)) {
    pasted.replace(at, 1, "\\n");
  }
  doc["private_key"] = pasted;
  const TVqPushServiceAccount account = ParsePushServiceAccount(doc.dump());
  EXPECT_EQ(account.PrivateKeyPem, GetPushAccountKey().private_key_pem);
  EXPECT_EQ(account.TokenUri, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(account.SendUri(), "https://fcm.googleapis.com/v1/projects/p-1/messages:send");
  EXPECT_EQ(account.Scope, "https://www.googleapis.com/auth/firebase.messaging");

  struct Case {
    const char* member;
    nlohmann::json value;
  };
  for (const Case& c : {Case{"client_email", nullptr}, Case{"private_key", "not a key"}, Case{"project_id", "a/b"},
                        Case{"project_id", 7}, Case{"project_id", ".."}, Case{"project_id", "."},
                        Case{"project_id", "p..q"}, Case{"project_id", "-p"}, Case{"token_uri", "http://127.0.0.1/token"},
                        Case{"send_endpoint", "https://host x"}, Case{"scope", ""}}) {
    nlohmann::json bad = AccountDocument();
    if (c.value.is_null()) {
      bad.erase(c.member);
    } else {
      bad[c.member] = c.value;
    }
    try {
      ParsePushServiceAccount(bad.dump());
      ADD_FAILURE() << c.member << " = " << c.value << " was taken";
    } catch (const EVqPush& e) {
      EXPECT_NE(std::string(e.what()).find(c.member), std::string::npos) << e.what();
      // The key's text never reaches the message.
      EXPECT_EQ(std::string(e.what()).find("PRIVATE KEY"), std::string::npos);
    }
  }
  EXPECT_THROW(ParsePushServiceAccount("[1,2]"), EVqPush);
  EXPECT_THROW(ParsePushServiceAccount("{"), EVqPush);
}

TEST(PushServiceAccount, FileReadableByOthersIsRefused) {
  const std::string path = testing::ScratchPath("push_account_file");
  std::ofstream(path) << AccountDocument().dump();
  ::chmod(path.c_str(), 0644);
  EXPECT_THROW(LoadPushServiceAccount(path), EVqPush);
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(LoadPushServiceAccount(path).ClientEmail, "svc@p-1.example");
  std::filesystem::remove(path);
  EXPECT_THROW(LoadPushServiceAccount(path), EVqPush);
}

TEST(PushJWT, SignedClaimsVerifyWithThePublicKey) {
  EXPECT_EQ(Base64UrlEncode(""), "");
  EXPECT_EQ(Base64UrlEncode("f"), "Zg");
  EXPECT_EQ(Base64UrlEncode("fo"), "Zm8");
  EXPECT_EQ(Base64UrlEncode("foo"), "Zm9v");
  EXPECT_EQ(Base64UrlEncode("\xfb\xff\xfe"), "-__-");

  TVqRS256Signer signer(GetPushAccountKey().private_key_pem);
  TVqPushJWTClaims claims;
  claims.IssuedAt = 1700000000;
  claims.ExpiresAt = 1700001800;
  claims.Audience = "https://127.0.0.1:1/token";
  claims.Issuer = "svc@p-1.example";
  claims.Scope = "https://www.googleapis.com/auth/firebase.messaging";
  const std::string jwt = BuildPushJWT(signer, claims);
  const size_t first = jwt.find('.'), second = jwt.find('.', first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(jwt.find('.', second + 1), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(Base64UrlDecode(jwt.substr(0, first))),
            nlohmann::json::parse(R"({"alg":"RS256","typ":"JWT"})"));
  EXPECT_EQ(Base64UrlDecode(jwt.substr(first + 1, second - first - 1)),
            R"({"iat":1700000000,"aud":"https://127.0.0.1:1/token","exp":1700001800,"iss":"svc@p-1.example",)"
            R"("scope":"https://www.googleapis.com/auth/firebase.messaging"})");

  const std::string data = testing::ScratchPath("jwt_data"), sig = testing::ScratchPath("jwt_sig");
  std::ofstream(data) << jwt.substr(0, second);
  std::ofstream(sig, std::ios::binary) << Base64UrlDecode(jwt.substr(second + 1));
  const std::string verify = "openssl dgst -sha256 -verify '" + GetPushAccountKey().public_key_file +
                             "' -signature '" + sig + "' '" + data + "' >/dev/null";
  EXPECT_EQ(std::system(verify.c_str()), 0);
  std::ofstream(data) << jwt.substr(0, second) << "x";  // another text: the signature no longer fits
  EXPECT_NE(std::system(verify.c_str()), 0);
  std::filesystem::remove(data);
  std::filesystem::remove(sig);

  EXPECT_EQ(PushTokenRequestBody("a.b.c"), "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=a.b.c");
  EXPECT_THROW(TVqRS256Signer("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), EVqPush);
}

TEST(PushSendAnswer, V1ErrorsDecideWhatHappensToTheDevice) {
  auto v1 = [](int status, const char* code) {
    return nlohmann::json{{"error",
                           {{"code", status},
                            {"status", "NOT_USED_WHEN_DETAILS"},
                            {"details", {{{"@type", "type.googleapis.com/google.firebase.fcm.v1.FcmError"},
                                          {"errorCode", code}}}}}}}
        .dump();
  };
  auto invalid = [](const char* field, const char* message) {
    nlohmann::json details = {{{"@type", "type.googleapis.com/google.firebase.fcm.v1.FcmError"},
                               {"errorCode", "INVALID_ARGUMENT"}}};
    if (*field) {
      details.push_back({{"@type", "type.googleapis.com/google.rpc.BadRequest"},
                         {"fieldViolations", {{{"field", field}, {"description", "Invalid value"}}}}});
    }
    return nlohmann::json{{"error", {{"code", 400}, {"message", message}, {"status", "INVALID_ARGUMENT"},
                                     {"details", details}}}}
        .dump();
  };
  struct Case {
    long status;
    std::string body;
    TVqPushSendOutcome outcome;
    const char* code;
  };
  using O = TVqPushSendOutcome;
  const Case cases[] = {
      {200, R"({"name":"projects/p/messages/1"})", O::Delivered, ""},
      {404, v1(404, "UNREGISTERED"), O::NotRegistered, "UNREGISTERED"},
      // Only an INVALID_ARGUMENT that names the token is about the device; any other is a
      // fault of the message (its data, its size), and the device stays.
      {400, invalid("message.token", "Invalid value"), O::NotRegistered, "INVALID_ARGUMENT"},
      {400, invalid("", "The registration token is not a valid FCM registration token"), O::NotRegistered,
       "INVALID_ARGUMENT"},
      {400, invalid("message.data", "Invalid value"), O::Failed, "INVALID_ARGUMENT"},
      {400, invalid("", "Message is too big"), O::Failed, "INVALID_ARGUMENT"},
      {400, v1(400, "INVALID_ARGUMENT"), O::Failed, "INVALID_ARGUMENT"},
      {400, R"({"error":{"code":400,"status":"INVALID_ARGUMENT"}})", O::Failed, "INVALID_ARGUMENT"},
      {503, v1(503, "UNAVAILABLE"), O::Retry, "UNAVAILABLE"},
      {500, v1(500, "INTERNAL"), O::Retry, "INTERNAL"},
      {503, "<html>busy</html>", O::Retry, ""},
      {401, R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})", O::Unauthenticated, "UNAUTHENTICATED"},
      {401, "", O::Unauthenticated, ""},
      {429, v1(429, "QUOTA_EXCEEDED"), O::Retry, "QUOTA_EXCEEDED"},
      {429, "", O::Retry, ""},
      {502, "<html>bad gateway</html>", O::Retry, ""},
      {403, v1(403, "SENDER_ID_MISMATCH"), O::Failed, "SENDER_ID_MISMATCH"},
      // A code that is no code does not reach the log.
      {400, R"({"error":{"status":"bad\nline"}})", O::Failed, ""},
      {400, R"({"error":[1]})", O::Failed, ""},
  };
  for (const Case& c : cases) {
    const TVqPushSendResult result = ClassifyPushSendAnswer(c.status, c.body);
    EXPECT_EQ(result.Outcome, c.outcome) << c.status << " " << c.body;
    EXPECT_EQ(result.ErrorCode, c.code) << c.status << " " << c.body;
  }
}

TEST(PushMessageFormat, OneMessagePerTokenAndTheNoDataForms) {
  // An Android connection without a data object carries neither title nor body.
  EXPECT_EQ(CreatePushJSONMessage("t1", "Gate", "Door", nullptr, false),
            R"({"message":{"token":"t1","apns":{"headers":{"apns-priority":"5"},"payload":{"aps":)"
            R"({"mutable_content":"0","time_to_live":"86400","content_available":"1"}}}}})");
  EXPECT_EQ(nlohmann::json::parse(CreatePushJSONMessage("t1", "Gate", "Door", nullptr, true))["message"]["notification"],
            nlohmann::json::parse(R"({"title":"Gate","body":"Door"})"));
  // Text that is not UTF-8 still gives a message.
  const std::string odd = CreatePushJSONMessage("t1", "G\xff", "D", nullptr, true);
  EXPECT_TRUE(nlohmann::json::accept(odd));

  class Recorder final : public IVqPushMessageQueue {
   public:
    void AddMessage(TPMMessage message) override { tokens.push_back(message.DeviceToken); }
    std::vector<std::string> tokens;
  };
  auto recorder = std::make_shared<Recorder>();
  TVqFireBaseCommunicator communicator(recorder);
  const nlohmann::ordered_json data = {{"login_name", "a"}};
  communicator.Send("T", "B", {"x", "y", "z"}, &data, false);
  communicator.Send("T", "B", {}, &data, false);
  EXPECT_EQ(recorder->tokens, (std::vector<std::string>{"x", "y", "z"}));
  TVqFireBaseCommunicator silent(nullptr);
  silent.Send("T", "B", {"x"}, &data, false);  // no sender: nothing, no failure
}

// The service refuses a message whose "data" and "notification" pass 4096 bytes: a long body
// (then a long title) is cut at a character boundary so that they stay within the bound.
TEST(PushMessageFormat, LongTextIsCutAtACharacterBoundaryUnderTheLimit) {
  std::string body;
  while (body.size() < 5000) body += "Tür \xE2\x82\xAC ";  // two- and three-byte characters
  const std::string title = std::string(300, 'x') + "\xE2\x82\xAC";
  const nlohmann::ordered_json data = {{"login_name", "alice"}, {"connection_id", "c"}};
  struct Case {
    std::string title, body;
    bool ios;
  };
  for (const Case& c : {Case{"Gate", body, false}, Case{"Gate", body, true}, Case{title + body, "", true}}) {
    const nlohmann::json message = nlohmann::json::parse(CreatePushJSONMessage("t1", c.title, c.body, &data, c.ios))["message"];
    nlohmann::json payload = nlohmann::json::object();
    if (message.contains("data")) payload["data"] = message["data"];
    if (message.contains("notification")) payload["notification"] = message["notification"];
    EXPECT_LE(payload.dump().size(), kPushPayloadMaxBytes);
    EXPECT_GT(payload.dump().size(), kPushPayloadMaxBytes - 16) << "cut by no more than needed";
    const nlohmann::json& texts = c.ios ? message["notification"] : message["data"];
    const std::string sent_title = texts["title"], sent_body = texts["body"];
    // Cut, never changed: each text is a prefix of its own, ending on a whole character.
    EXPECT_EQ(c.title.compare(0, sent_title.size(), sent_title), 0);
    EXPECT_EQ(c.body.compare(0, sent_body.size(), sent_body), 0);
    EXPECT_LT(sent_body.size() + sent_title.size(), c.title.size() + c.body.size());
    EXPECT_EQ(message["data"]["login_name"], "alice");
  }
  // Short texts are left whole.
  EXPECT_EQ(nlohmann::json::parse(CreatePushJSONMessage("t1", "Gate", "Door", &data, false))["message"]["data"]["body"],
            "Door");
}

}  // namespace
}  // namespace vq

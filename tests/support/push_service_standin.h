// The push service stand-in (push_service_standin.py) as a test's object: a python3 process on
// a free loopback port, serving HTTPS with the test CA's server certificate, checking JWTs with
// the public half of a service account key made for this test process, and recording every
// request. AccountFile() is a service account file (mode 0600) that points the gateway at it.
// Header-only: it needs VQ_SOURCE_DIR, which only test executables are given.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_certs.h"
#include "support/tool_process.h"

namespace vq::testing {

inline constexpr const char* kPushStandInProject = "standin-project";
inline constexpr const char* kPushStandInEmail = "gateway@standin-project.iam.example";

// The service account's RSA key pair: the build tree's shared key, copied into a folder of
// this process with its public half.
struct PushAccountKey {
  std::string private_key_file, public_key_file, private_key_pem;
};

inline const PushAccountKey& GetPushAccountKey() {
  static const PushAccountKey key = [] {
    PushAccountKey k;
    const std::string dir = test_certs_detail::ProcessFolder("vq_push_key");
    std::filesystem::create_directories(dir);
    k.private_key_file = dir + "/account.key";
    k.public_key_file = dir + "/account.pub";
    const std::string shared = CachedRsaKey("push-account", 2048);
    if (shared.empty()) return k;
    std::filesystem::copy_file(shared, k.private_key_file);
    const std::string command =
        "openssl pkey -in '" + k.private_key_file + "' -pubout -out '" + k.public_key_file + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "failed: " << command;
    k.private_key_pem = ReadTextFile(k.private_key_file);
    return k;
  }();
  static const test_certs_detail::FolderCleanup cleanup{
      std::filesystem::path(key.private_key_file).parent_path().string()};
  return key;
}

class PushServiceStandIn {
 public:
  // `host`: the loopback address to listen on (the test CA's certificate names 127.0.0.1).
  explicit PushServiceStandIn(std::string host = "127.0.0.1")
      : host_(std::move(host)), records_(ScratchPath("push_records")), control_(ScratchPath("push_control")) {
    Run(0);
    account_file_ = ScratchPath("push_account") + ".json";
    std::ofstream(account_file_) << AccountJSON().dump(2);
    ::chmod(account_file_.c_str(), 0600);
  }

  ~PushServiceStandIn() {
    process_.reset();
    std::error_code ec;
    for (const std::string& f : {records_, control_, account_file_}) std::filesystem::remove(f, ec);
  }

  // Ends the process: its port refuses connections until Resume. Tokens it issued are gone.
  void Pause() { process_.reset(); }
  // Serves again on the same port, with the same records and control file.
  void Resume() { Run(port_); }

  int Port() const { return port_; }
  std::string BaseUrl() const { return "https://" + host_ + ":" + std::to_string(port_); }

  // The service account as the push service hands it out, with our endpoint settings.
  nlohmann::json AccountJSON() const {
    nlohmann::json account;
    account["type"] = "service_account";
    account["project_id"] = kPushStandInProject;
    account["private_key"] = GetPushAccountKey().private_key_pem;
    account["client_email"] = kPushStandInEmail;
    account["token_uri"] = BaseUrl() + "/token";
    account["send_endpoint"] = BaseUrl();
    account["ca_file"] = GetTestCerts().ca;
    return account;
  }
  const std::string& AccountFile() const { return account_file_; }

  // What the stand-in answers next (see the script).
  void SetControl(const nlohmann::json& control) const {
    const std::string tmp = control_ + ".tmp";
    std::ofstream(tmp) << control.dump();
    std::filesystem::rename(tmp, control_);
  }

  // The requests so far, oldest first, whose path ends with `suffix` ("/token",
  // "messages:send").
  std::vector<nlohmann::json> Requests(const std::string& suffix) const {
    std::vector<nlohmann::json> list;
    std::ifstream in(records_);
    for (std::string line; std::getline(in, line);) {
      nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_discarded()) continue;
      const std::string path = record.value("path", "");
      if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        list.push_back(std::move(record));
      }
    }
    return list;
  }

 private:
  void Run(int port) {
    const TestCerts& certs = GetTestCerts();
    const PushAccountKey& key = GetPushAccountKey();
    const std::string port_file = ScratchPath("push_port");
    process_ = std::make_unique<ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(VQ_SOURCE_DIR) + "/tests/support/push_service_standin.py", "--cert",
                                 certs.server_cert, "--key", certs.server_key, "--pubkey", key.public_key_file,
                                 "--port-file", port_file, "--records", records_, "--control", control_, "--project",
                                 kPushStandInProject, "--email", kPushStandInEmail, "--host", host_, "--port",
                                 std::to_string(port)});
    const std::vector<int> ports = WaitForPortFile(*process_, port_file);
    if (!ports.empty()) port_ = ports[0];
    std::filesystem::remove(port_file);
  }

  std::string host_;
  std::string records_, control_, account_file_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace vq::testing

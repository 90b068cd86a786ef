// What the site connection's tests share: a simulated site of several servers as a real
// process on loopback (its ports, its request log, stopping and starting one server through
// a control request), the process-wide communication manager the site connection dials out
// with, and the test user's credentials.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "data/messages/messages_handler.h"
#include "data/vq_data.h"
#include "site/site_connection.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace vq::testing {

inline const std::string kSiteBin = std::string(VQ_BINARY_DIR) + "/bin/";
inline const std::string kSiteFixtures = std::string(VQ_SOURCE_DIR) + "/tests/site/fixtures/";
inline const TGUID kSiteID = *TryStringToGUID("{5A17E000-0000-4000-8000-000000000101}");
inline TGUID ServerID(int index) {
  TGUID id = *TryStringToGUID("{5A17E000-0000-4000-8000-000000000200}");
  id.D4[7] = static_cast<uint8_t>(id.D4[7] + index);
  return id;
}

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The catalogue (message texts) once per test program. The catalogue refuses a second
// registration, so SetUp registers once however many files of one program add the environment.
class SiteCatalogueEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, InitMessages);
  }
};

// The records of a sitesim request log (its text) whose header line holds the text, in log order.
inline std::vector<std::string> RequestLogRecords(const std::string& log, const std::string& header_part) {
  std::vector<std::string> records;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 1 && line[0] == '#' && std::isdigit(static_cast<unsigned char>(line[1]))) {
      records.push_back(line + "\n");
    } else if (!records.empty()) {
      records.back() += line + "\n";
    }
  }
  std::vector<std::string> found;
  for (const std::string& record : records) {
    if (Contains(record.substr(0, record.find('\n')), header_part)) found.push_back(record);
  }
  return found;
}

// Adds the catalogue's environment to the program once, however many of its test files ask:
// the catalogue registers once per process, and a second environment would fail every test.
inline bool RegisterSiteCatalogue() {
  static const bool added = (::testing::AddGlobalTestEnvironment(new SiteCatalogueEnvironment), true);
  return added;
}

// A sitesim of `servers` servers on free ports with control requests and a request log,
// configured by the file of that name in the fixtures.
class SiteSim {
 public:
  explicit SiteSim(int servers = 3, const std::string& config = "site.ini") : servers_(servers) {
    static std::atomic<int> counter{0};
    const std::string stem = (std::filesystem::temp_directory_path() /
                              ("vq_site_" + std::to_string(::getpid()) + "_" + std::to_string(++counter)))
                                 .string();
    port_file_ = stem + ".ports";
    log_file_ = stem + ".requests";
    std::filesystem::remove(port_file_);
    process_ = std::make_unique<ChildProcess>(
        kSiteBin + "sitesim",
        std::vector<std::string>{"--config", kSiteFixtures + config, "--servers", std::to_string(servers), "--port",
                                 "0", "--port-file", port_file_, "--control", "--request-log", log_file_});
    const bool up = Eventually([&] { return std::filesystem::exists(port_file_) || process_->Wait(std::chrono::milliseconds(0)); });
    EXPECT_TRUE(up && std::filesystem::exists(port_file_)) << process_->Stdout() << process_->Stderr();
    std::ifstream in(port_file_);
    int port = 0;
    while (in >> port) ports_.push_back(port);
    running_.assign(ports_.size(), true);
  }
  ~SiteSim() {
    process_->Signal(SIGTERM);
    std::optional<int> code = process_->Wait(std::chrono::seconds(60));
    EXPECT_EQ(code, std::optional<int>(0)) << process_->Stdout() << process_->Stderr();
    EXPECT_FALSE(Contains(process_->Stderr(), "Sanitizer")) << process_->Stderr();
    std::filesystem::remove(log_file_);
  }

  int Servers() const { return servers_; }
  TVqNetworkAddress Address(int index) const { return TVqNetworkAddress("127.0.0.1", ports_.at(static_cast<size_t>(index))); }
  std::string RequestLog() const { return ReadFile(log_file_); }
  std::string Output() const { return process_->Stdout(); }
  // The records of the request log whose header line holds the text, in log order.
  std::vector<std::string> Requests(const std::string& header_part) const {
    return RequestLogRecords(RequestLog(), header_part);
  }

  // One request to a procedure of sitesim's own ("SiteSimControl", "SiteSimNotify") through
  // server `via`, on an admin "SiteManager" session of its own that is closed again, also when
  // the request raises; the answer.
  IVqDataPtr Request(int via, const std::string& command, const IVqDataPtr& request,
                     const std::string& thread_name) const {
    IVqClientConnectionPtr connection = CommunicationManager()->CreateConnection();
    connection->Connect(Address(via));
    IVqClientLoginPtr login = connection->CreateLogin("admin", TPasswordWithText::Create("", "admin-secret", ""));
    IVqDataPtr response;
    IVqClientSessionPtr session = login->CreateSession("SiteManager", nullptr, response, thread_name);
    session->Start(std::make_shared<TVqSessionEventsWrapper>(nullptr, nullptr, nullptr));
    auto close = [&] {
      session->Disconnect();
      login->Logout();
      connection->Disconnect();
    };
    IVqDataPtr answer;
    try {
      answer = session->SendRequest(command, request, 60);
    } catch (const std::exception&) {
      close();
      throw;
    }
    close();
    return answer;
  }

  // Stops or starts one server through a control request to a running server (the server
  // itself when it is the last one running); returns once the action is done.
  void StopServer(int index) { Control("StopServer", index); }
  void StartServer(int index) { Control("StartServer", index); }
  // Down and up again: its links are closed, it listens again at once.
  void RestartServer(int index) { Control("RestartServer", index); }
  // Every later join and "GetSiteInfo" of every server carries the name.
  void RenameSite(const std::string& name) { Control("RenameSite", -1, name); }
  // Every stopped server comes back (SIGUSR1), also when none is left to ask.
  void StartAll() {
    std::vector<size_t> seen;
    for (int i = 0; i < servers_; ++i) seen.push_back(Count(process_->Stdout(), StartedLine(i)));
    process_->Signal(SIGUSR1);
    for (int i = 0; i < servers_; ++i) {
      if (running_[static_cast<size_t>(i)]) continue;
      ASSERT_TRUE(Eventually([&] { return Count(process_->Stdout(), StartedLine(i)) > seen[static_cast<size_t>(i)]; }))
          << process_->Stdout();
      running_[static_cast<size_t>(i)] = true;
    }
  }

 private:
  void Control(const std::string& action, int index, const std::string& name = {}) {
    int via = -1;
    for (int i = 0; i < servers_; ++i) {
      if (running_[static_cast<size_t>(i)] && i != index) via = i;
    }
    if (via < 0) via = index;
    ASSERT_TRUE(via >= 0 && running_[static_cast<size_t>(via)]) << "no running server to ask";
    const std::string line = action == "RenameSite"   ? "site renamed to " + name
                             : action == "StopServer" ? "server " + std::to_string(index) + " stopped"
                                                      : StartedLine(index);
    const size_t seen = Count(process_->Stdout(), line);
    // What sitesim says of an action that failed after its answer went (a restart that cannot
    // listen again): waited for as well, so the failure is told at once, not after the wait.
    const std::string failed = action + " of server " + std::to_string(index) + " failed";
    const size_t failed_seen = Count(process_->Stdout(), failed);
    IVqDataPtr request = CreateVqData();
    request->WriteString("Action", action);
    request->WriteInteger("Server", index);
    if (action == "RenameSite") request->WriteText("Name", name);
    try {
      Request(via, "SiteSimControl", request, "control");
    } catch (const std::exception&) {
      if (via != index) throw;  // a server stopping itself may close the link before its answer arrives
    }
    ASSERT_TRUE(Eventually([&] {
      const std::string out = process_->Stdout();
      return Count(out, line) > seen || Count(out, failed) > failed_seen;
    })) << process_->Stdout();
    ASSERT_EQ(Count(process_->Stdout(), failed), failed_seen) << process_->Stdout();
    if (index >= 0) running_[static_cast<size_t>(index)] = action != "StopServer";
  }
  static std::string StartedLine(int index) { return "server " + std::to_string(index) + " started"; }

  int servers_;
  std::string port_file_;
  std::string log_file_;
  std::unique_ptr<ChildProcess> process_;
  std::vector<int> ports_;
  std::vector<bool> running_;
};

// The process-wide communication manager for the test's outbound links.
class CommunicationFixture : public ::testing::Test {
 protected:
  void SetUp() override { CreateCommunicationManager(nullptr, nullptr, false); }
  void TearDown() override { ReleaseCommunicationManager(); }
};

inline TVqSiteConnectionParams AdminAt(const TVqNetworkAddress& address, TVqClientType type = ctGateway) {
  TVqSiteConnectionParams params;
  params.NetworkAddress = address;
  params.LoginName = "admin";
  params.Password = TPasswordWithText::Create("", "admin-secret", "");
  params.ClientType = type;
  return params;
}

}  // namespace vq::testing

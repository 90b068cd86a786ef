// The shipped systemd unit: it passes systemd's own checker (when the machine has it), and the
// gateway runs as the unit runs it (where systemd itself does not run, as on the test machines):
// the unit's command line and environment, as a user with no account and no file of its own but
// the unit's state and log folders, from a program folder it cannot write, with the files the
// unit hands over as credentials copied into the credentials folder as systemd copies them.
// The push account reaches the gateway that way (its own file is root's alone), and the
// exception dumps and everything else the gateway writes land in its state folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/push_service_standin.h"
#include "support/test_programs.h"
#include "support/tool_process.h"

namespace vq {
namespace {

namespace fs = std::filesystem;
using testing::HasText;

const std::string kUnitFile = std::string(VQ_SOURCE_DIR) + "/apps/gateway/corvane-gateway.service";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The [Service] settings of the unit, each key with its values in order.
std::map<std::string, std::vector<std::string>> ServiceSettings() {
  std::map<std::string, std::vector<std::string>> settings;
  std::istringstream in(ReadText(kUnitFile));
  bool service = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      service = line == "[Service]";
      continue;
    }
    const size_t eq = line.find('=');
    if (service && eq != std::string::npos) settings[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return settings;
}

TEST(GatewaySystemdUnit, VerifiesWithSystemdAnalyze) {
  const char* checker = "/usr/bin/systemd-analyze";
  if (!fs::exists(checker)) GTEST_SKIP() << "systemd-analyze is not installed";
  std::string unit = ReadText(kUnitFile);
  const std::string installed = "ExecStart=/usr/local/bin/corvane-gateway";
  const size_t at = unit.find(installed);
  ASSERT_NE(at, std::string::npos);
  unit.replace(at, installed.size(), "ExecStart=" + std::string(VQ_BINARY_DIR) + "/bin/gateway");
  const fs::path dir = fs::temp_directory_path() / ("vq_unit_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "corvane-gateway.service").string();
  std::ofstream(path) << unit;
  const testing::ProcessResult r = testing::RunProcess(checker, {"verify", path});
  fs::remove_all(dir);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("corvane-gateway.service:"), std::string::npos) << r.err;
}

// A folder of the run as systemd would make it: `owner` the service's user or root.
void MakeFolder(const fs::path& path, uid_t owner, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void WriteOwned(const fs::path& path, const std::string& text, uid_t owner, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(GatewaySystemdUnit, RunsAsTheUnitRunsItWithCredentialsAndItsStateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no other user to run the gateway as";
  const std::optional<std::string> setpriv = testing::FindOnPath("setpriv");
  if (!setpriv) GTEST_SKIP() << "setpriv (util-linux) is not installed: no way to switch users";
  const auto settings = ServiceSettings();
  ASSERT_EQ(settings.count("ExecStart"), 1u);
  ASSERT_EQ(settings.at("DynamicUser"), std::vector<std::string>{"yes"});
  ASSERT_EQ(settings.at("StateDirectory"), std::vector<std::string>{"corvane-gateway"});
  ASSERT_EQ(settings.at("LogsDirectory"), std::vector<std::string>{"corvane-gateway"});

  // A user as DynamicUser makes one: a number in its range, no account, no home.
  const uid_t user = 61184 + static_cast<uid_t>(::getpid() % 4000);
  const fs::path root = testing::ScratchPath("unit_root");
  MakeFolder(root, 0, 0755);
  const fs::path state = root / "var/lib/corvane-gateway", logs = root / "var/log/corvane-gateway";
  const fs::path credentials = root / "run/credentials/corvane-gateway.service";
  const fs::path store = root / "etc/credstore", config = root / "etc/corvane-gateway";
  const fs::path program = root / "usr/local/bin/corvane-gateway";
  MakeFolder(program.parent_path(), 0, 0755);
  std::error_code linked;
  fs::create_hard_link(kBin + "gateway", program, linked);  // the same program, without a copy
  if (linked) fs::copy_file(kBin + "gateway", program);
  MakeFolder(config, 0, 0755);
  MakeFolder(store, 0, 0700);
  MakeFolder(state, user, 0700);
  MakeFolder(logs, user, 0755);
  WriteOwned(config / "CorvaneGateway.ini",
             "[Options]\nPort = 0\n[Servers]\nSite = 127.0.0.1:1\n[Push]\nServiceAccountFile = push-account.json\n", 0,
             0644);
  nlohmann::json account;
  account["type"] = "service_account";
  account["project_id"] = "unit-project";
  account["private_key"] = testing::GetPushAccountKey().private_key_pem;
  account["client_email"] = "gateway@unit-project.iam.example";
  WriteOwned(store / "corvane-gateway.push-account.json", account.dump(2), 0, 0600);

  // What systemd does at the start: each LoadCredential=ID:NAME found in the store is copied to
  // the credentials folder as ID, the service user's alone.
  MakeFolder(credentials, user, 0700);
  for (const std::string& credential : settings.at("LoadCredential")) {
    const std::string id = credential.substr(0, credential.find(':'));
    const std::string name = credential.substr(credential.find(':') + 1);
    if (fs::exists(store / name)) WriteOwned(credentials / id, ReadText(store / name), user, 0400);
  }
  ASSERT_EQ(::chmod(credentials.c_str(), 0500), 0);

  // The unit's command line and environment, its paths under the scratch root.
  std::vector<std::string> args;
  std::istringstream exec(settings.at("ExecStart")[0]);
  for (std::string word; exec >> word;) args.push_back(word.front() == '/' ? (root.string() + word) : word);
  testing::ProcessOptions options;
  for (std::string environment : settings.at("Environment")) {
    const size_t at = environment.find("%S");
    if (at != std::string::npos) environment.replace(at, 2, (root / "var/lib").string());
    options.env[environment.substr(0, environment.find('='))] = environment.substr(environment.find('=') + 1);
  }
  options.env["STATE_DIRECTORY"] = state.string();
  options.env["LOGS_DIRECTORY"] = logs.string();
  options.env["CONFIGURATION_DIRECTORY"] = config.string();
  options.env["CREDENTIALS_DIRECTORY"] = credentials.string();
  options.env["HOME"] = "/";
  const std::vector<std::string> as_user = {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(user),
                                            "--clear-groups", "--no-new-privs", "--"};
  std::vector<std::string> command = as_user;
  command.insert(command.end(), args.begin(), args.end());
  ASSERT_EQ(command[as_user.size()], program.string());

  auto gateway = std::make_unique<testing::ChildProcess>(*setpriv, command, options);
  const bool listening = testing::Eventually([&] {
    return HasText(gateway->Stdout(), "gateway: listening on port") || gateway->Wait(std::chrono::milliseconds(0));
  });
  const std::string log_file = (logs / "gateway0.log").string();
  ASSERT_TRUE(listening && HasText(gateway->Stdout(), "listening")) << gateway->Stdout() << gateway->Stderr()
                                                                   << ReadText(log_file);
  struct stat process {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(gateway->Pid())).c_str(), &process), 0);
  EXPECT_EQ(process.st_uid, user);
  gateway->Signal(SIGTERM);
  EXPECT_EQ(gateway->Wait(std::chrono::seconds(60)), std::optional<int>(0)) << gateway->Stderr();
  const std::string log = ReadText(log_file);

  // The account came through the credential: the user cannot read the store's file.
  EXPECT_TRUE(HasText(log, "[PM] Push notifications through project unit-project")) << log << gateway->Stderr();
  EXPECT_FALSE(HasText(gateway->Stderr(), "Push notifications are off")) << gateway->Stderr();
  // Dumps and the gateway's own TLS material in the state folder, nothing by the program.
  const fs::path dumps = state / "CorvaneGatewayDumps";
  EXPECT_TRUE(HasText(log, "Exception dumps go to " + dumps.string() + "/From ")) << log;
  struct stat folder {};
  ASSERT_EQ(::stat(dumps.c_str(), &folder), 0) << log;
  EXPECT_EQ(folder.st_uid, user);
  EXPECT_TRUE(fs::exists(state / "GatewayCertificate.pem")) << log;
  EXPECT_FALSE(fs::exists(program.parent_path() / "CorvaneGatewayDumps"));
  testing::ExpectNoSanitizerReport(gateway->Stderr());
  gateway.reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace vq

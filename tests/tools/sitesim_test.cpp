// The simulated site and the command-line client as real processes on loopback: logins
// accepted and refused, fixture answers printed as text, unknown requests answered with the
// coded error, "Stream" sessions, TLS required by the site, and a clean stop on SIGTERM and
// SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/test_certs.h"
#include "support/test_programs.h"
#include "support/tool_process.h"

namespace vq {
namespace {

using testing::ChildProcess;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ExpectNoSanitizerReport;
using testing::HasText;
namespace fs = std::filesystem;

// The path starts from the source tree, so the tests do not depend on the directory they run in.
// It ends with a slash because callers append the file name directly.
const std::string kSitesimFixtures = std::string(VQ_SOURCE_DIR) + "/tests/tools/fixtures/";

// One sitesim of the test fixtures on a free port.
class SiteProcess : public testing::SiteSimProcess {
 public:
  explicit SiteProcess(const std::vector<std::string>& extra_args = {})
      : SiteSimProcess(kBin + "sitesim", kSitesimFixtures + "site.ini", extra_args) {}
};

// Runs vqclient once to its end, logged in as admin, and returns its exit code and output. The
// caller's arguments follow the host and user, and the password travels in the environment, not on
// the command line. Every call is a new process with a login of its own, so nothing carries over
// from one call to the next. A sanitizer report on stderr fails the test even when the exit code
// is the expected one.
ProcessResult Client(const SiteProcess& site, std::vector<std::string> args, const std::string& password = "admin-secret",
                     const std::string& stdin_text = {}) {
  std::vector<std::string> all = {"--host", site.Address(), "--user", "admin"};
  all.insert(all.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env["VQCLIENT_PASSWORD"] = password;
  options.stdin_text = stdin_text;
  ProcessResult result = RunProcess(kBin + "vqclient", all, options);
  ExpectNoSanitizerReport(result.err);
  return result;
}

TEST(SiteSimTest, PlainLinksAnswerFromFixturesAndRefuseWhatTheyCannot) {
  SiteProcess site;
  ASSERT_GT(site.Port(), 0);

  // Exit code 0 means an ordinary answer and 1 an error answer from the site. Both are printed on
  // stdout, so one list of expected parts serves for either kind.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> expected;  // parts of stdout
  } cases[] = {
      {"fixture by command", {"--request", "GetGreeting"}, 0,
       {"# VqData\nText \"Greeting\" = \"Hello from the test site\"\nInteger \"Count\" = 2\n"}},
      {"fixture by component and procedure", {"--call", "CameraManager.GetCameraList"}, 0,
       {"VqData \"Cameras\" {", "Text \"Name\" = \"Entrance\""}},
      {"built-in ping", {"--request", "PingTime", "--data", "-"}, 0, {"Integer \"Mine\" = 7", "UTCTime \"ServerTime\""}},
      {"built-in join", {"--request", "ClientJoinRequest"}, 0,
       {"GUID \"SiteID\" = {5A17E000-0000-4000-8000-000000000001}",
        "GUID \"ServerID\" = {5A17E000-0000-4000-8000-000000000002}", "Text \"DisplayName\" = \"Test Site\"",
        "Integer \"TCPPort\" = " + std::to_string(site.Port())}},
      {"built-in call after a join", {"--join", "--call", "SiteManager.GetServersNetworkAddress"}, 0,
       {"VqData \"{5A17E000-0000-4000-8000-000000000002}\" {", "Text \"IP\" = \"127.0.0.1\""}},
      {"unknown command", {"--request", "NoSuchRequest"}, 1,
       {"ExceptionClass: EVqSite\nMessageCode: 0xF000A\nErrorMessage: Unknown command (NoSuchRequest).\n"}},
      {"unknown procedure", {"--call", "CameraManager.NoSuchProc"}, 1,
       {"ErrorMessage: Unknown command (CameraManager.NoSuchProc)."}},
      {"error fixture", {"--request", "Refused"}, 1,
       {"ExceptionClass: EVqSecurity\nMessageCode: 0x0\nErrorMessage: Access denied for the test\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases get the same input, but just the ping passes "--data -" to send it, and its answer
    // must bring the 7 back.
    ProcessResult r = Client(site, c.args, "admin-secret", "Integer \"Mine\" = 7\n");
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    for (const std::string& part : c.expected) EXPECT_TRUE(HasText(r.out, part)) << r.out << r.err;
  }
  EXPECT_TRUE(HasText(site.Output(), "logged in: \"admin\" from 127.0.0.1:")) << site.Output();
  EXPECT_TRUE(HasText(site.Output(), " in plain")) << site.Output();
}

TEST(SiteSimTest, LoginsAreCheckedAgainstTheConfiguredUsers) {
  SiteProcess site;
  // A wrong password, an unknown user and the salted verifier's user.
  ProcessResult r = Client(site, {"--request", "GetGreeting"}, "admin-wrong");
  // Exit code 3 means that no session came about, so no request was answered and stdout stays
  // empty. An error answer after a good login would give 1.
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_TRUE(HasText(r.err, "login failed: EVqCommLoginFailed: Invalid username or password")) << r.err;
  EXPECT_EQ(r.out, "");

  ProcessOptions options;
  options.env["VQCLIENT_PASSWORD"] = "operator-secret";
  // Client() fixes the user to admin, so other users need a direct run.
  r = RunProcess(kBin + "vqclient",
                 {"--host", site.Address(), "--user", "operator", "--request", "GetGreeting"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The options still hold operator's password: it is valid for operator and must not let an
  // unknown name in.
  r = RunProcess(kBin + "vqclient",
                 {"--host", site.Address(), "--user", "nobody", "--request", "GetGreeting"}, options);
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;

  // The password given on the command line works as well; it is never shown by the site.
  r = RunProcess(kBin + "vqclient", {"--host", site.Address(), "--user", "admin", "--password", "admin-secret",
                                     "--request", "GetGreeting"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(HasText(site.Output(), "login refused: \"admin\" from 127.0.0.1:")) << site.Output();
  // "secret" is part of both admin-secret and operator-secret, so one search covers both. The
  // wrong password lacks that word and needs the search after this one.
  EXPECT_FALSE(HasText(site.Output(), "secret")) << site.Output();
  EXPECT_FALSE(HasText(site.Output(), "admin-wrong")) << site.Output();
}

TEST(SiteSimTest, StreamSessionsBindOnceAndRefuseOtherCommands) {
  SiteProcess site;
  const std::string stream = "GUID \"StreamID\" = {51E40000-0000-4000-8000-000000000001}\n";
  ProcessResult r = Client(site, {"--session", "Stream", "--request", "CreateTCPStream", "--data", "-"},
                           "admin-secret", stream);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  // This is a new process and so a new session, in which the close is the first command. Exit code
  // 1 shows that the session was accepted and just the command was refused.
  r = Client(site, {"--session", "Stream", "--request", "CloseTCPStream", "--data", "-"}, "admin-secret", stream);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The system's stream writer refuses it with its own uncoded error.
  EXPECT_TRUE(HasText(r.out, "# error answer")) << r.out;

  // An unknown session key fails before any command is handled, hence 3 and not 1.
  r = Client(site, {"--session", "NoSuchKey", "--request", "PingTime"});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_TRUE(HasText(r.err, "Session manager not assigned for NoSuchKey")) << r.err;
}

TEST(SiteSimTest, RequiredTlsCarriesTheLoginAndRefusesPlainClients) {
  const testing::TestCerts& certs = testing::GetTestCerts();
  ASSERT_FALSE(certs.dir.empty());
  SiteProcess site({"--tls", "require", "--ca", certs.ca, "--cert", certs.server_cert, "--key", certs.server_key});
  const std::vector<std::string> material = {"--ca", certs.ca, "--cert", certs.client_cert, "--key",
                                             certs.client_key};

  // The client's own level stays "avoid": the site's requirement decides.
  std::vector<std::string> args = material;
  // The arguments are a copy, so that the bare material can be combined with another request
  // further down.
  args.insert(args.end(), {"--request", "GetGreeting"});
  ProcessResult r = Client(site, args);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(HasText(r.out, "Hello from the test site")) << r.out;
  EXPECT_TRUE(HasText(site.Output(), " over TLS")) << site.Output();

  // A valid client certificate does not replace the password: the login is still checked inside
  // the TLS link.
  r = Client(site, args, "admin-wrong");
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_TRUE(HasText(r.err, "Invalid username or password")) << r.err;

  args = material;
  args.insert(args.end(), {"--request", "NoSuchRequest"});
  r = Client(site, args);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(HasText(r.out, "Unknown command (NoSuchRequest).")) << r.out;

  // Without TLS material the client cannot meet the requirement.
  r = Client(site, {"--request", "GetGreeting"});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_TRUE(HasText(r.err, "EVqCommSSLConnectionRequired")) << r.err;
  // The video tests stop their sites with SIGTERM; this one covers SIGINT.
  site.Stop(SIGINT);
}

// No site runs here: these mistakes must be found before anything is connected or served. Exit
// code 2 marks a bad command line or bad input data.
TEST(SiteSimTest, CommandLineMistakesAreExplained) {
  ProcessResult r = RunProcess(kBin + "vqclient", {"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(HasText(r.out, "poke a running gateway")) << r.out;
  EXPECT_TRUE(HasText(r.out, "VQCLIENT_PASSWORD")) << r.out;

  r = RunProcess(kBin + "vqclient", {"--user", "admin"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(HasText(r.err, "give --request COMMAND")) << r.err;

  r = RunProcess(kBin + "vqclient", {"--user", "admin", "--request", "X", "--tls", "require"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(HasText(r.err, "TLS level require needs --ca, --cert and --key")) << r.err;

  // The braces fill ProcessOptions with an empty environment and the stdin text. The value after
  // the equals sign is missing, and the message must name the line.
  r = RunProcess(kBin + "vqclient", {"--user", "admin", "--request", "X", "--data", "-"}, {{}, "Integer \"A\" = \n"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(HasText(r.err, "Line 1")) << r.err;

  r = RunProcess(kBin + "sitesim", {"--tls", "sometimes"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(HasText(r.err, "--tls needs off, avoid, prefer or require")) << r.err;

  const std::string bad = testing::ScratchPath("sitesim_bad_ini");
  {
    // The inner block closes the stream, which flushes the text to disk before sitesim reads the
    // file.
    std::ofstream out(bad);
    out << "[site]\nname = x\nport = 1\n";
  }
  // The unknown key stands on the file's third line, hence ":3:". A faulty configuration file
  // gives 1, while a faulty command line gives 2.
  r = RunProcess(kBin + "sitesim", {"--config", bad, "--port", "0"});
  fs::remove(bad);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(HasText(r.err, ":3: unknown key \"port\" in [site]")) << r.err;
}

// A demo site listens on loopback alone when told to: another loopback address reaches nothing
// there, and a bad address is refused at start.
TEST(SiteSimTest, BindKeepsTheSiteOnTheAddressGiven) {
  SiteProcess site({"--bind", "127.0.0.1"});
  ASSERT_GT(site.Port(), 0);
  EXPECT_EQ(Client(site, {"--request", "PingTime"}).exit_code, 0);
  const ProcessResult other =
      RunProcess(kBin + "vqclient", {"--host", "127.0.0.2:" + std::to_string(site.Port()), "--user", "admin",
                                     "--password", "admin-secret", "--request", "PingTime"});
  EXPECT_EQ(other.exit_code, 3) << other.out << other.err;
  EXPECT_TRUE(HasText(site.Output(), " of 127.0.0.1, TLS ")) << site.Output();

  // "localhost" is a name, and the option takes a numeric IPv4 address without looking names up.
  const ProcessResult bad = RunProcess(kBin + "sitesim", {"--config", kSitesimFixtures + "site.ini", "--port", "0",
                                                           "--bind", "localhost"});
  EXPECT_EQ(bad.exit_code, 2) << bad.out << bad.err;
  EXPECT_TRUE(HasText(bad.err, "--bind needs an IPv4 address such as 127.0.0.1")) << bad.err;
}

// A sitesim whose parent dies (a test that crashed) gets SIGTERM and stops: here the parent is
// a shell that starts it, names itself as the parent to follow, and is then killed.
TEST(SiteSimTest, ASiteEndsWithTheProcessThatStartedIt) {
  const std::string dir = (fs::temp_directory_path() / ("vq_sitesim_orphan_" + std::to_string(::getpid()))).string();
  // Process IDs are reused, and a ports file left by an earlier run would end the wait below too
  // soon.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The shell puts its own ID, $$, in the variable for sitesim alone, starts it in the background
  // and writes its ID, $!, to a file. The exec then turns the shell into sleep under the same
  // process ID, so the signal sent later hits exactly the parent that sitesim follows.
  const std::string script = "VQ_EXIT_WITH_PARENT=$$ '" + kBin + "sitesim' --config '" + kSitesimFixtures +
                             "site.ini' --port 0 --port-file '" + dir + "/ports' >/dev/null 2>&1 & echo $! > '" +
                             dir + "/pid'; exec sleep 600";
  ChildProcess shell("/bin/sh", {"-c", script});
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(dir + "/ports"); })) << "sitesim did not start";
  pid_t site = 0;
  std::ifstream(dir + "/pid") >> site;
  // A process ID of 0 would make the later kill calls address the test's own process group.
  ASSERT_GT(site, 0);
  // SIGKILL cannot be caught, so the parent dies without any chance to stop its child, as in a
  // crash.
  shell.Signal(SIGKILL);
  // Gone, or a zombie waiting for the reaper of orphans.
  const auto gone = [&] {
    // Signal 0 delivers nothing and just tests whether the process can be signalled.
    if (::kill(site, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(site) + "/stat");
    std::string pid_text, name, state;
    // The file begins with ID, name in parentheses and state, and reading by words works because
    // the name has no spaces. If the process vanishes before the read, the state stays empty and
    // the next try finds it gone.
    stat >> pid_text >> name >> state;
    return state == "Z";
  };
  EXPECT_TRUE(testing::Eventually(gone)) << "sitesim " << site << " outlived its parent";
  // Keeps a failed run from leaving a site behind.
  if (!gone()) ::kill(site, SIGKILL);
  // Its clean stop removes the port file.
  EXPECT_TRUE(testing::Eventually([&] { return !fs::exists(dir + "/ports"); }));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vq

// The communication-data log: names within one millisecond, the per-run cap, kinds switched
// off, peer text reduced to one path component, secrets redacted, the start-up clearing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/clock.h"
#include "data/vq_data.h"
#include "diag/comm_log.h"
#include "diag/debug_options.h"
#include "diag/log_folders.h"

namespace vq {
namespace {

namespace fs = std::filesystem;

// Logs small documents and then inspects both the list from CommunicationLogFiles and the files on
// disk. The options and the clock are process-wide, so the fixture saves them, points the log at a
// directory named by process id, and puts everything back afterwards. With the clock frozen, names
// built from the time repeat, which is what the numbering test relies on. A test changes only the
// options it is about, after SetUp has given them known values.
class CommLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "vq_commlog_" + std::to_string(::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Copied before any field is changed, because TearDown writes the whole group back.
    saved_ = DebugOptions.CommunicationLog;
    auto& o = DebugOptions.CommunicationLog;
    o.Enabled = true;
    o.LogDir = dir_ + "/log";
    o.MaxFileNumber = 5000;
    o.LogRequests = o.LogResponses = o.LogEventReads = true;
    o.LogTestSignals = false;
    o.IncludeCallStackInRequest = false;
    previous_clock_ = SetClock(std::make_shared<TManualClock>());  // a frozen millisecond
    DeleteCommunicationLogFiles();
  }
  // Googletest runs this even after a failed assertion in the test body, so the replaced clock and
  // options do not carry over into the next test.
  void TearDown() override {
    DeleteCommunicationLogFiles();
    SetClock(previous_clock_);
    DebugOptions.CommunicationLog = saved_;
    fs::remove_all(dir_);
  }
  std::string dir_;
  decltype(DebugOptions.CommunicationLog) saved_;
  IClockPtr previous_clock_;
};

IVqDataPtr Doc() {
  IVqDataPtr d = CreateVqData();
  d->WriteString("Command", "GetCameras");
  return d;
}

TEST_F(CommLog, SameMillisecondGetsNumberedNames) {
  LogCommunicationData(cdkRequest, "10.0.0.1:5000", "GetCameras", Doc());
  // Same peer, command, kind and millisecond as the call above, so the name would be identical
  // without a number.
  LogCommunicationData(cdkRequest, "10.0.0.1:5000", "GetCameras", Doc());
  auto files = CommunicationLogFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].substr(files[0].size() - 4), ".vqd");
  // Takes the four characters of ".vqd" off the first name and adds the number before the
  // extension: "X.vqd" is followed by "X.(2).vqd".
  EXPECT_EQ(files[1], files[0].substr(0, files[0].size() - 4) + ".(2).vqd");
  EXPECT_NE(files[0].find("/10.0.0.1:5000/GetCameras_REQ_"), std::string::npos);
  IVqDataPtr back = CreateVqDataFromFile(files[0]);
  EXPECT_EQ(back->ReadString("Command"), "GetCameras");
}

TEST_F(CommLog, CapDeletesTheOldestAndABadCapKeepsOne) {
  DebugOptions.CommunicationLog.MaxFileNumber = 3;
  // Four files against a cap of 3: writing Cmd3 pushes out Cmd0, and the list, oldest first, then
  // begins with Cmd1.
  for (int i = 0; i < 4; ++i) LogCommunicationData(cdkResponse, "peer", "Cmd" + std::to_string(i), Doc());
  auto files = CommunicationLogFiles();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_NE(files[0].find("Cmd1_resp_"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ + "/log/peer/Cmd0_resp_"));
  int on_disk = 0;
  // Counts the files in the folder itself, to prove that the oldest was deleted and not just
  // dropped from the list.
  for (const auto& e : fs::directory_iterator(dir_ + "/log/peer")) on_disk += e.is_regular_file();
  EXPECT_EQ(on_disk, 3);

  // Starts the second half from an empty log, so the three files above do not count towards the
  // new cap.
  DeleteCommunicationLogFiles();
  // A cap of 0 works as a cap of 1: the newest file is kept, so B replaces A.
  DebugOptions.CommunicationLog.MaxFileNumber = 0;
  LogCommunicationData(cdkResponse, "peer", "A", Doc());
  LogCommunicationData(cdkResponse, "peer", "B", Doc());
  ASSERT_EQ(CommunicationLogFiles().size(), 1u);  // listed, and the older one deleted
  on_disk = 0;
  for (const auto& e : fs::directory_iterator(dir_ + "/log/peer")) on_disk += e.is_regular_file();
  EXPECT_EQ(on_disk, 1);
}

TEST_F(CommLog, SwitchedOffKindsWriteNothing) {
  DebugOptions.CommunicationLog.LogResponses = false;
  LogCommunicationData(cdkResponse, "peer", "Cmd", Doc());
  // Requests are still switched on here. "Test" is held back by LogTestSignals, and the request
  // with an empty command is not written either.
  LogCommunicationData(cdkRequest, "peer", "Test", Doc());
  LogCommunicationData(cdkRequest, "peer", "", Doc());
  EXPECT_TRUE(CommunicationLogFiles().empty());
  // The same request is now written, which shows that the switch was what held it back.
  DebugOptions.CommunicationLog.LogTestSignals = true;
  LogCommunicationData(cdkRequest, "peer", "Test", Doc());
  EXPECT_EQ(CommunicationLogFiles().size(), 1u);
}

TEST_F(CommLog, PeerTextCannotLeaveTheLogFolder) {
  LogCommunicationData(cdkRead, "../../escape", "../evil\n", Doc());
  LogCommunicationData(cdkRead, "..", "x", Doc());
  for (const auto& f : CommunicationLogFiles()) {
    // The search is tied to position 0, so a result of 0 means the path begins with the log
    // folder. Both paths are made canonical first, because a ".." left in the text could pass a
    // plain prefix check and still lead outside.
    EXPECT_EQ(fs::weakly_canonical(f).string().rfind(fs::weakly_canonical(dir_ + "/log").string(), 0), 0u) << f;
    EXPECT_EQ(f.find('\n'), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir_ + "/escape"));
  // The slash, the backslash and the control byte each become an underscore. Below, ".." gets one
  // in front and an empty name becomes one, so neither can stand for a parent folder or vanish
  // from the path.
  EXPECT_EQ(SanitizeLogNameComponent("a/b\\c\x01"), "a_b_c_");
  EXPECT_EQ(SanitizeLogNameComponent(".."), "_..");
  EXPECT_EQ(SanitizeLogNameComponent(""), "_");
}

TEST_F(CommLog, SecretsAreRedactedAndTheCallersDocumentKept) {
  IVqDataPtr d = CreateVqData();
  d->WriteString("User", "admin");
  d->WriteString("Password", "hunter2");
  d->WriteVqData("Session")->WriteString("AccessToken", "abc");
  d->WriteString("PrivateKey", "-----BEGIN");
  // These texts hide the secret inside JSON: an object, an object after a leading space, and an
  // array of objects. Each is replaced whole. The top-level "User" holds plain text and is kept,
  // so that name alone does not decide.
  IVqDataPtr panel = d->WriteVqData("Panel");
  panel->WriteText("UserData", "{\"Pin\":\"1234\"}");
  panel->WriteText("User", " {\"Pin\":\"1234\"}");
  panel->WriteText("Users", "[{\"Name\":\"a\",\"Pin\":\"1234\"}]");
  DebugOptions.CommunicationLog.IncludeCallStackInRequest = true;
  LogCommunicationData(cdkRequest, "peer", "Login", d);
  IVqDataPtr back = CreateVqDataFromFile(CommunicationLogFiles().at(0));
  EXPECT_EQ(back->ReadString("User"), "admin");
  EXPECT_EQ(back->ReadString("Password"), "<redacted>");
  EXPECT_EQ(back->ReadVqData("Session")->ReadString("AccessToken"), "<redacted>");
  EXPECT_EQ(back->ReadString("PrivateKey"), "<redacted>");
  EXPECT_EQ(back->ReadVqData("Panel")->ReadString("UserData"), "<redacted>");
  EXPECT_EQ(back->ReadVqData("Panel")->ReadString("User"), "<redacted>");
  EXPECT_EQ(back->ReadVqData("Panel")->ReadString("Users"), "<redacted>");
  EXPECT_GE(back->IndexOf("__CallStack"), 0);
  // Redaction and the added call stack must touch only what is written. The nested Session is
  // checked as well, because a copy that shared its nested documents would change the caller's
  // token.
  EXPECT_EQ(d->ReadString("Password"), "hunter2");
  EXPECT_EQ(d->ReadVqData("Session")->ReadString("AccessToken"), "abc");
  EXPECT_LT(d->IndexOf("__CallStack"), 0);
}

TEST_F(CommLog, ClearLogDirRemovesVqFilesAndEmptyPeerFolders) {
  const std::string root = dir_ + "/clear";
  ClearLogDir(root);  // missing: nothing
  fs::create_directories(root + "/peerA");
  fs::create_directories(root + "/peerB");
  // Each peer folder holds nothing but one log file, so clearing empties it and the folder goes
  // too. The .txt file has another extension and stays, and so does the root that holds it.
  std::ofstream(root + "/peerA/x.vqd") << "1";
  std::ofstream(root + "/peerB/y.vqe") << "1";
  std::ofstream(root + "/keep.txt") << "1";
  std::ofstream(root + "/top.vqd") << "1";
  ClearLogDir(root);
  EXPECT_FALSE(fs::exists(root + "/peerA"));
  EXPECT_FALSE(fs::exists(root + "/peerB"));
  EXPECT_FALSE(fs::exists(root + "/top.vqd"));
  EXPECT_TRUE(fs::exists(root + "/keep.txt"));
}

}  // namespace
}  // namespace vq

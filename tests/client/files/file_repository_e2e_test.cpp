// The file repository, the sound manager and the plate recognition manager on a real site
// connection to a simulated site (a sitesim process on loopback) that answers from the
// fixtures in tests/client/fixtures/file_repository, with real files in a temporary cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "client/client_components.h"
#include "client/events/plate_recog_manager.h"
#include "client/files/file_repository.h"
#include "client/files/local_file_cache.h"
#include "client/files/sound_manager.h"
#include "data/messages/safe_format.h"
#include "client/files/file_test_util.h"
#include "site/site_test_util.h"

namespace vq::testing {
namespace {

namespace fs = std::filesystem;

const std::string kFixtures = std::string(VQ_SOURCE_DIR) + "/tests/client/fixtures/file_repository";

// One sitesim server on a free port answering from the file repository fixtures.
class FileSite {
 public:
  // The stem decides where the port file and the request log land. Both tests pass a stem inside
  // their root folder, which is why the final tree listing contains site.ports and site.requests.
  explicit FileSite(const std::string& stem) : port_file_(stem + ".ports"), log_file_(stem + ".requests") {
    process_ = std::make_unique<ChildProcess>(
        kSiteBin + "sitesim", std::vector<std::string>{"--config", kSiteFixtures + "site.ini", "--fixtures", kFixtures,
                                                       "--servers", "1", "--port", "0", "--port-file", port_file_,
                                                       "--request-log", log_file_});
    // The wait ends when the port file appears or when the process has exited, so a simulator that
    // fails at startup is reported with its output at once instead of using up the whole wait.
    const bool up =
        Eventually([&] { return fs::exists(port_file_) || process_->Wait(std::chrono::milliseconds(0)).has_value(); });
    EXPECT_TRUE(up && fs::exists(port_file_)) << process_->Stdout() << process_->Stderr();
    std::ifstream(port_file_) >> port_;
  }
  ~FileSite() {
    process_->Signal(SIGTERM);
    // Comparing with an optional that holds 0 rejects both a nonzero exit status and an empty
    // result from Wait.
    EXPECT_EQ(process_->Wait(std::chrono::seconds(60)), std::optional<int>(0)) << process_->Stderr();
    EXPECT_FALSE(Contains(process_->Stderr(), "Sanitizer")) << process_->Stderr();
  }
  TVqNetworkAddress Address() const { return TVqNetworkAddress("127.0.0.1", port_); }
  // The header lines of the request log ("#<n> server=0 user=admin command=...").
  std::vector<std::string> Headers() const {
    std::vector<std::string> headers;
    std::istringstream in(ReadFile(log_file_));
    for (std::string line; std::getline(in, line);) {
      // A header needs '#' and then a digit; other log lines are skipped. The cast keeps isdigit
      // defined for bytes above 127.
      if (line.size() > 1 && line[0] == '#' && std::isdigit(static_cast<unsigned char>(line[1]))) {
        // The cut drops the request number and user: "#3 server=0 user=admin command=DownloadFile"
        // becomes "command=DownloadFile". Without a match, npos + 1 wraps to 0 and the whole line
        // is kept, so it shows up in a failed comparison.
        headers.push_back(line.substr(line.find(" command=") + 1));
      }
    }
    return headers;
  }
  std::string Log() const { return ReadFile(log_file_); }

 private:
  std::string port_file_;
  std::string log_file_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  // Reading the bytes as unsigned keeps c >> 4 within 0..15, a valid index into digits, for bytes
  // above 127 too.
  for (const unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

class FileRepositorySiteTest : public CommunicationFixture {
 protected:
  void SetUp() override {
    CommunicationFixture::SetUp();
    FinalizeMessages();
    InitMessages();
    root_ = (fs::temp_directory_path() / ("vq_files_e2e_" + std::to_string(::getpid()))).string() + "/";
    fs::remove_all(root_);
    // Only the program's sound folder is made here. The cache folder is configured but left
    // absent, which lets the test see that the repository creates it.
    fs::create_directories(root_ + "program/Sound");
    TVqClientComponentsConfig config;
    config.FileRepositoryFolders.CacheFolder = Cache();
    config.FileRepositoryFolders.SoundFolders = {root_ + "program/Sound/"};
    RegisterClientComponents(config);
  }
  // Undoes SetUp from the end: the components go before the folders they were configured with,
  // then the messages, and the base fixture last.
  void TearDown() override {
    UnregisterClientComponents();
    fs::remove_all(root_);
    FinalizeMessages();
    CommunicationFixture::TearDown();
  }
  std::string Cache() const { return root_ + "state/FileStore/"; }
  // A site connection to the site after its managers' connect step, and its manager of type T.
  template <class T>
  std::shared_ptr<T> Connect(const FileSite& site, IVqSiteConnectionPtr& connection) {
    // The connection goes back through the reference because the caller must keep it alive and
    // disconnect it. The manager returned is the connection's own, found by T's component ID after
    // the connect step, so its first requests have already been made.
    connection = CreateSiteConnection(AdminAt(site.Address()));
    connection->CallComponentsOnSiteConnect();
    // The cast gives null when the component is absent or of another type, so callers assert on
    // the result before using it.
    return std::dynamic_pointer_cast<T>(connection->GetComponent(T::kComponentID));
  }

  std::string root_;
};

// The steps build on each other: the sound manager finds only what was downloaded before, and the
// request log compared near the end covers the whole run. A step added or moved changes that list.
TEST_F(FileRepositorySiteTest, DownloadUploadAndDeleteAgainstTheSite) {
  // Declared before the connection, the site is destroyed after it, so the simulator is still
  // running while the connection and the managers go away.
  FileSite site(root_ + "site");
  IVqSiteConnectionPtr connection;
  auto repository = Connect<TVqClientFileRepository>(site, connection);
  ASSERT_NE(repository, nullptr);
  ASSERT_TRUE(repository->GetSupported());

  // The record named "../../escape.wav" is refused; the cache folder was made for the others.
  EXPECT_EQ(repository->GetFiles("Sound"), (std::vector<std::string>{"bell.mp3", "door.wav"}));
  EXPECT_TRUE(fs::is_directory(Cache()));

  repository->DownloadFile(TVqRemoteFile("Sound", "door.wav"));
  const std::string door = Cache() + "door.wav";
  EXPECT_EQ(repository->GetLocalFileName(TVqRemoteFile("Sound", "door.wav")), door);
  EXPECT_EQ(ReadFile(door), ReadFile(kFixtures + "/files/Sound/door.wav"));
  // The local file must carry the time of the site's record, not the moment of the download. The
  // count is in days, so .5 means noon UTC.
  EXPECT_EQ(GetFileUTCTime(door), DateTimeToUTCTime(45000.5));

  // The site connection's own sound manager, over the program's sound folder.
  TVqClientSoundManagerPtr sounds = ClientSoundManager(*connection);
  ASSERT_NE(sounds, nullptr);
  // Signal and Alarm lead the list without a file in the repository; bell.mp3 and door.wav follow
  // as names without extension and with a capital first letter.
  EXPECT_EQ(sounds->GetAvailableSounds(true), (std::vector<std::string>{"Signal", "Alarm", "Bell", "Door"}));
  // The lookup ignores case, as "door" finds Door. Bell is listed as available but was not
  // downloaded, so it has no local path and gives an empty string.
  EXPECT_EQ(sounds->GetSoundFileName("door"), door);
  EXPECT_EQ(sounds->GetSoundFileName("Bell"), "");

  const std::string chime = "chime bytes";
  std::ofstream(root_ + "chime.wav", std::ios::binary) << chime;
  // The sound's name is derived from the file name, chime.wav to Chime, while the repository entry
  // keeps the file name under the category Sound.
  EXPECT_EQ(sounds->AddSound(root_ + "chime.wav"), "Chime");
  EXPECT_EQ(repository->GetLocalFileName(TVqRemoteFile("Sound", "chime.wav")), Cache() + "chime.wav");

  repository->DeleteFile(TVqRemoteFile("Sound", "door.wav"), true);
  EXPECT_FALSE(fs::exists(door));

  // The requests up to MapManager.GetMaps come from connecting; the last four belong to the test.
  // GetFileList appears once because GetFiles answers from the list already fetched. Adding a file
  // takes two requests: AddFile announces it and UploadFile carries the bytes.
  EXPECT_EQ(site.Headers(), (std::vector<std::string>{
                                "command=ClientJoinRequest",
                                "command=CallRegisteredProc call=SiteManager.GetSiteInfo",
                                "command=CallRegisteredProc call=SecurityManager.GetRights",
                                "command=CallRegisteredProc call=DomainManager.GetSites",
                                "command=CallRegisteredProc call=DeviceManager.GetDeviceList",
                                "command=CallRegisteredProc call=CameraManager.GetCameraList",
                                "command=CallRegisteredProc call=FileRepository.GetFileList",
                                "command=CallRegisteredProc call=EventQueryManager.GetRegisteredCommands",
                                "command=CallRegisteredProc call=MonitorModuleMgr.GetMonitors",
                                "command=CallRegisteredProc call=PlateRecogMgr.GetLicensePlateGroups",
                                "command=CallRegisteredProc call=AudioSourceManager.GetAudioSourceList",
                                "command=CallRegisteredProc call=IntelligentLiveViewMgr.GetPresetList",
                                "command=CallRegisteredProc call=MapManager.GetMaps",
                                "command=DownloadFile",
                                "command=CallRegisteredProc call=FileRepository.AddFile",
                                "command=UploadFile",
                                "command=CallRegisteredProc call=FileRepository.DeleteFile",
                            }))
      << site.Log();
  // The log shows binary data in hex, so the upload is searched for as 6368696d65 and so on, where
  // 63 is 'c' and 68 is 'h'.
  EXPECT_TRUE(Contains(site.Log(), Hex(chime))) << site.Log();
  EXPECT_TRUE(Contains(site.Log(), "Boolean \"DeleteFromDisk\" = True")) << site.Log();
  connection->Disconnect();
  // The teardown empties the holder.
  EXPECT_EQ(ClientSoundManager(*connection), nullptr);

  // Nothing was written anywhere but the cache (the program's sound folder stays empty).
  EXPECT_EQ(Tree(root_), (std::set<std::string>{"program", "program/Sound", "state", "state/FileStore",
                                                "state/FileStore/chime.wav", "chime.wav", "site.ports", "site.requests"}));
}

// The percent sign in the group name is the point: a formatter that took the inserted name for a
// format string would misread it.
TEST_F(FileRepositorySiteTest, APlateGroupNameReachesTheCatalogueAsText) {
  FileSite site(root_ + "site");
  IVqSiteConnectionPtr connection;
  auto plates = Connect<TVqClientPlateRecogManager>(site, connection);
  ASSERT_NE(plates, nullptr);
  EXPECT_EQ(plates->GetGroupName(5), "Gate 50%");
  EXPECT_EQ(plates->GetGroupColor(5), 255);
  // The argument is the group's number, 5. The catalogue has to turn it into the name that the
  // manager fetched at connect.
  EXPECT_EQ(GetFormattedMessage(0x102805, MessageArgs(5)), "Gate 50% license plate found");
  connection->Disconnect();
}

}  // namespace
}  // namespace vq::testing

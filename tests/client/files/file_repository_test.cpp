// The file repository over a stand-in site connection, with real files in temporary folders:
// what it sends, what it keeps, and what it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/files/file_repository.h"
#include "client/files/local_file_cache.h"
#include "client/client_test_util.h"
#include "client/files/file_test_util.h"
#include "support/expect_raise.h"

namespace vq::testing {
namespace {

namespace fs = std::filesystem;

class FileRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One level below a folder of the test's own, so that a hostile name that got through
    // ("../../etc/escape.wav" from the sound folder) still lands where TearDown removes it.
    outer_ = (fs::temp_directory_path() / ("vq_repo_" + std::to_string(::getpid()))).string() + "/";
    root_ = outer_ + "root/";
    fs::remove_all(outer_);
    fs::create_directories(root_ + "sounds");
    site_ = std::make_shared<FakeSiteConnection>();
    // At this feature level the repository is supported and sends requests; the first test resets
    // the features to see the opposite.
    site_->features.FMaxSupportedSmallFeature = ssfFileRepositoryAndAlarmSoundManager;
    // Empty replies are enough for deleting and modifying, because the tests look at the request
    // and not at the answer. GetFileList and AddFile differ from test to test, so each test sets
    // those itself.
    site_->SetReply("FileRepository.DeleteFile", CreateVqData());
    site_->SetReply("FileRepository.ModifyFile", CreateVqData());
  }
  void TearDown() override {
    site_->Disconnect();
    fs::remove_all(outer_);
  }
  std::shared_ptr<TVqClientFileRepository> Make() {
    TVqFileRepositoryFolders folders;
    folders.CacheFolder = Cache();
    // The folder is passed without a trailing slash here and with one in the end-to-end fixture,
    // so both spellings are exercised.
    folders.SoundFolders = {root_ + "sounds"};
    // The new repository has no list yet. A test that needs entries from the server must call
    // Refresh or OnSiteConnect first.
    return CreateClientSiteComponent<TVqClientFileRepository>(ParamsOf(site_), folders);
  }
  std::string Cache() const { return root_ + "state/FileStore/"; }
  // Needs at least one recorded request, since back() on an empty vector is undefined.
  IVqDataPtr LastRequest() const { return site_->Requests().back(); }

  std::string outer_;
  std::string root_;
  std::shared_ptr<FakeSiteConnection> site_;
};

// Queries and refreshes quietly do nothing on an unsupported server, but DownloadFile still
// throws: its caller expects a file afterwards and must learn that there is none.
TEST_F(FileRepositoryTest, WithoutTheFeatureNothingIsAskedAndEverythingIsEmpty) {
  site_->features = TVqServerFeatures{};
  auto repository = Make();
  EXPECT_FALSE(repository->GetSupported());
  repository->OnSiteConnect();
  repository->Refresh();
  EXPECT_TRUE(site_->Calls().empty());
  EXPECT_TRUE(repository->GetFiles("Sound").empty());
  EXPECT_TRUE(repository->GetFiles(std::vector<std::string>{}).empty());
  EXPECT_TRUE(Raises<EVqFileRepositoryNoSuchRemoteFile>([&] { repository->DownloadFile(TVqRemoteFile("Sound", "x.wav")); }));
}

TEST_F(FileRepositoryTest, HostileNamesFromTheSiteAreRefusedAndNothingLandsOutsideTheCache) {
  // The names try different ways out: parent steps, an absolute path, a subfolder, a bare "..", a
  // drive with a backslash, and an embedded NUL. The explicit length 8 keeps all of the last one;
  // without it the string would end after "nul".
  const std::vector<std::string> hostile = {"../escape.wav", "../../etc/escape.wav", "/tmp/abs.wav", "sub/x.wav",
                                            "..", "C:\\evil.wav", std::string("nul\0.wav", 8)};
  std::vector<IVqDataPtr> records;
  for (const std::string& name : hostile) records.push_back(FileRecord(name, "evil"));
  // The good record comes last, which shows that a refused name skips its own record and does not
  // end the reading of the list.
  records.push_back(FileRecord("door.wav", "ding"));
  site_->SetReply("FileRepository.GetFileList", FileList(records));
  // Taken before the repository exists, so anything its construction wrote would show up in the
  // comparison as well.
  const std::set<std::string> before = Tree(outer_);
  auto repository = Make();
  LogCapture log;
  repository->OnSiteConnect();
  EXPECT_EQ(repository->GetFiles("Sound"), std::vector<std::string>{"door.wav"});
  // One log entry is expected for each refused record, seven here, so a name that slipped through
  // would lower the count even if it wrote nothing.
  EXPECT_EQ(log.Count("Refused a repository file whose name is not a plain file name"),
            static_cast<int>(hostile.size()))
      << AllLines();
  // The refresh asked for every category and created the cache folder, and that is all.
  EXPECT_EQ(LastRequest()->ReadVqData("Categories")->ReadText(0), "Sound");
  std::set<std::string> expected = before;
  expected.insert("root/state");
  expected.insert("root/state/FileStore");
  EXPECT_EQ(Tree(outer_), expected);
  for (const std::string& name : hostile) {
    // A refused name never became an entry, so asking for it ends as an unknown remote file.
    EXPECT_TRUE(Raises<EVqFileRepositoryNoSuchRemoteFile>([&] { repository->DownloadFile(TVqRemoteFile("Sound", name)); }));
  }
}

TEST_F(FileRepositoryTest, ARefreshKeepsAMatchingCopyAndLooksAgainForAChangedOne) {
  WriteFile(root_ + "sounds/door.wav", "ding");
  // Three cases in one list: door.wav has a copy in the sound folder, bell.wav has none anywhere,
  // and off.wav is disabled.
  site_->SetReply("FileRepository.GetFileList",
                  FileList({FileRecord("door.wav", "ding"), FileRecord("bell.wav", "ring"), FileRecord("off.wav", "x", false)}));
  auto repository = Make();
  repository->Refresh();
  // Found in the sound folder and copied into the cache.
  EXPECT_EQ(repository->GetLocalFileName(TVqRemoteFile("Sound", "door.wav")), Cache() + "door.wav");
  EXPECT_EQ(ReadAll(Cache() + "door.wav"), "ding");
  // The overload for one category gives sorted names and leaves out the disabled off.wav. The
  // overload taking a list gives disabled entries too, and an empty list means no filter, hence 3
  // entries below.
  EXPECT_EQ(repository->GetFiles("Sound"), (std::vector<std::string>{"bell.wav", "door.wav"}));
  // New files are the enabled ones without a local copy. door.wav was found and off.wav is
  // disabled, which leaves bell.wav.
  std::vector<std::string> new_files;
  for (const TVqRemoteFile& file : repository->GetNewFiles({"Sound"})) new_files.push_back(file.FFileName);
  EXPECT_EQ(new_files, std::vector<std::string>{"bell.wav"});
  EXPECT_EQ(repository->GetFiles(std::vector<std::string>{}).size(), 3u);
  EXPECT_TRUE(repository->GetFiles(std::vector<std::string>{"Maps"}).empty());

  // The server's door changed; its old copy no longer matches and no other copy does.
  site_->SetReply("FileRepository.GetFileList", FileList({FileRecord("door.wav", "dong")}));
  // "ding" and "dong" are both 4 bytes long and the copy's time is not the record's, so only the
  // CRC can tell that the old copy is stale. The reply also replaces the whole list, so bell.wav
  // and off.wav disappear.
  repository->Refresh();
  EXPECT_EQ(repository->GetLocalFileName(TVqRemoteFile("Sound", "door.wav")), "");
  EXPECT_EQ(repository->GetFiles(std::vector<std::string>{}).size(), 1u);
  // A faithful copy under another name in the cache is found at the next refresh.
  WriteFile(Cache() + "door-new.wav", "dong");
  repository->Refresh();
  // The entry keeps its remote name while its copy is called door-new.wav. Code that needs the
  // path must ask GetLocalFileName and not build it from the remote name.
  EXPECT_EQ(repository->GetLocalFileName(TVqRemoteFile("Sound", "door.wav")), Cache() + "door-new.wav");
}

TEST_F(FileRepositoryTest, DownloadWritesAVerifiedCopyWithTheServersTimeAndCleansUpAFailure) {
  site_->SetReply("FileRepository.GetFileList", FileList({FileRecord("door.wav", "ding dong"), FileRecord("bad.wav", "good")}));
  // This hook plays the server for transfer sessions. It sends the recorded content for door.wav
  // and "evil" for bad.wav, whose record was made from "good": equal length, different CRC.
  site_->session_requests = [](const std::string& command, const IVqDataPtr& data) {
    IVqDataPtr reply = CreateVqData();
    const std::string name = data->ReadVqData("File")->ReadText("FileName");
    const std::string content = name == "door.wav" ? "ding dong" : "evil";
    if (command == "DownloadFile") reply->WriteRawData("Data", content.data(), content.size());
    return reply;
  };
  auto repository = Make();
  repository->Refresh();
  LogCapture log;
  repository->DownloadFile(TVqRemoteFile("Sound", "door.wav"));
  EXPECT_EQ(log.Count("Downloading remote file: door.wav (9 bytes)"), 1) << AllLines();
  EXPECT_EQ(repository->GetLocalFileName(TVqRemoteFile("Sound", "door.wav")), Cache() + "door.wav");
  EXPECT_EQ(ReadAll(Cache() + "door.wav"), "ding dong");
  // The time is the one FileRecord puts in the record. With it, a later check can accept the copy
  // by size and time without reading it.
  EXPECT_EQ(GetFileUTCTime(Cache() + "door.wav"), UnixMsToUTCTime(1600000000000));
  ASSERT_EQ(site_->Sessions().size(), 1u);
  // The transfer runs on a session of its own, named after the operation and the file, which must
  // be closed again once the download is done.
  EXPECT_EQ(site_->Sessions()[0]->key, "FileRepository");
  EXPECT_EQ(site_->Sessions()[0]->thread_name, "TVqClientFileRepository.DownloadFile: door.wav");
  EXPECT_TRUE(site_->Sessions()[0]->disconnected);
  // A second download finds the copy and transfers nothing.
  repository->DownloadFile(TVqRemoteFile("Sound", "door.wav"));
  EXPECT_EQ(site_->Sessions().size(), 1u);

  // Bytes of the right length but the wrong content fail (the time alone would pass them), and
  // no temporary file stays behind.
  EXPECT_TRUE(RaisesCoded<EVqFileRepositoryDownloadFileFailed>(
      [&] { repository->DownloadFile(TVqRemoteFile("Sound", "bad.wav")); }, 0x1C0006,
      "Downloading file from remote repository failed."));
  EXPECT_EQ(Tree(Cache()), std::set<std::string>{"door.wav"});
  EXPECT_TRUE(Raises<EVqFileRepositoryNoSuchRemoteFile>([&] { repository->DownloadFile(TVqRemoteFile("Sound", "x.wav")); }));
}

TEST_F(FileRepositoryTest, AddFileUploadsOnlyWhenTheServerHasNoCopy) {
  site_->SetReply("FileRepository.GetFileList", FileList({FileRecord("door.wav", "ding")}));
  IVqDataPtr found = CreateVqData();
  // With this flag in the AddFile reply the server says that it already has the file, and the
  // client then skips the upload.
  found->WriteBoolean("LocalFileFound", true);
  site_->SetReply("FileRepository.AddFile", found);
  std::vector<std::string> uploads;
  site_->session_requests = [&](const std::string& command, const IVqDataPtr& data) {
    const std::vector<uint8_t> bytes = data->ReadRawData("Data");
    uploads.push_back(command + ":" + data->ReadVqData("File")->ReadText("FileName") + ":" +
                      std::string(bytes.begin(), bytes.end()));
    return CreateVqData();
  };
  auto repository = Make();
  repository->Refresh();
  WriteFile(root_ + "chime.wav", "chime");
  // The name alone decides: chime.wav has other content than the listed door.wav, yet the add is
  // refused because the category and name are taken.
  EXPECT_TRUE(RaisesCoded<EVqFileRepositoryRemoteFileAlreadyExists>(
      [&] { repository->AddFile(root_ + "chime.wav", TVqRemoteFile("Sound", "door.wav")); }, 0x1C0002,
      "File already exists in the remote repository."));

  repository->AddFile(root_ + "chime.wav", TVqRemoteFile("Sound", "chime.wav"));
  EXPECT_TRUE(uploads.empty());
  EXPECT_EQ(LastRequest()->ReadVqData("File")->ReadText("FileName"), "chime.wav");
  // The client's local path stays out of the request; the server gets only the description of the
  // file.
  EXPECT_FALSE(LastRequest()->ReadVqData("File")->Exists("LocalFileName"));
  // The source is copied into the cache even though nothing was uploaded, so the new entry has a
  // local file at once.
  EXPECT_EQ(repository->GetLocalFileName(TVqRemoteFile("Sound", "chime.wav")), Cache() + "chime.wav");

  // A reply without LocalFileFound counts as not found, so this time the bytes must follow in a
  // session to the master server.
  site_->SetReply("FileRepository.AddFile", CreateVqData());
  WriteFile(root_ + "gong.wav", "gong");
  repository->AddFile(root_ + "gong.wav", TVqRemoteFile("Sound", "gong.wav"));
  EXPECT_EQ(uploads, std::vector<std::string>{"UploadFile:gong.wav:gong"});
  ASSERT_EQ(site_->Sessions().size(), 1u);
  EXPECT_EQ(site_->Sessions()[0]->thread_name, "TVqClientFileRepository.AddFile: gong.wav");
  EXPECT_EQ(site_->Sessions()[0]->server_id, site_->GetMasterServerID());
}

TEST_F(FileRepositoryTest, AddFileRefusesOneByteOverTheLimitAndTakesBackAFailedUpload) {
  site_->SetReply("FileRepository.GetFileList", FileList({}));
  site_->SetReply("FileRepository.AddFile", CreateVqData());
  auto repository = Make();
  WriteFile(root_ + "big.wav", std::string(kMaxRemoteFileSize + 1, 'b'));
  EXPECT_TRUE(RaisesCoded<EVqFileRepositoryFileTooLarge>(
      [&] { repository->AddFile(root_ + "big.wav", TVqRemoteFile("Sound", "big.wav")); }, 0x1C0003,
      "File is too large. Large files are not supported by file repository."));
  // The size is checked before the server hears of the file, so no record has to be taken back.
  EXPECT_TRUE(site_->Calls().empty());
  WriteFile(root_ + "up.wav", "up");
  EXPECT_TRUE(Raises<EVqFileRepositoryAddFileFailed>(
      [&] { repository->AddFile(root_ + "up.wav", TVqRemoteFile("Sound", "../up.wav")); }));
  // From the cache folder root/state/FileStore/, the name "../up.wav" would lead to
  // root/state/up.wav, so this is where an escaped copy would lie.
  EXPECT_FALSE(fs::exists(root_ + "state/up.wav"));

  // A file of exactly the limit passes the size check, so the failure below can only come from the
  // refused session.
  WriteFile(root_ + "limit.wav", std::string(kMaxRemoteFileSize, 'l'));
  site_->refuse_sessions = true;
  EXPECT_THROW(repository->AddFile(root_ + "limit.wav", TVqRemoteFile("Sound", "renamed.wav")), std::runtime_error);
  // The server's record is taken back, and the cache copy made for the upload is gone.
  EXPECT_EQ(site_->Calls(), (std::vector<std::string>{"FileRepository.AddFile", "FileRepository.DeleteFile"}));
  EXPECT_EQ(LastRequest()->ReadText("FileName"), "renamed.wav");
  // The default of true makes a missing field fail too: the request must say false explicitly.
  EXPECT_FALSE(LastRequest()->ReadBoolean("DeleteFromDisk", true));
  EXPECT_TRUE(repository->GetFiles("Sound").empty());
  EXPECT_FALSE(fs::exists(Cache() + "renamed.wav"));
  // A file that already lies in the cache stays when its upload fails: it was not this call's copy.
  WriteFile(Cache() + "own.wav", "own");
  EXPECT_THROW(repository->AddFile(Cache() + "own.wav", TVqRemoteFile("Sound", "other.wav")), std::runtime_error);
  EXPECT_TRUE(fs::exists(Cache() + "own.wav"));
  site_->refuse_sessions = false;
  // The same source goes through once sessions work again, and the list then shows limit.wav
  // alone, so neither failed attempt left an entry behind.
  repository->AddFile(root_ + "limit.wav", TVqRemoteFile("Sound", "limit.wav"));
  EXPECT_EQ(repository->GetFiles("Sound"), std::vector<std::string>{"limit.wav"});
}

TEST_F(FileRepositoryTest, DeleteKeepsACopyAnotherEntryUses) {
  WriteFile(root_ + "sounds/shared.wav", "same");
  // a.wav and b.wav have equal size and CRC, so one local file satisfies both records; c.wav has a
  // copy to itself.
  site_->SetReply("FileRepository.GetFileList",
                  FileList({FileRecord("a.wav", "same"), FileRecord("b.wav", "same"), FileRecord("c.wav", "solo")}));
  WriteFile(root_ + "sounds/c.wav", "solo");
  auto repository = Make();
  repository->Refresh();
  const std::string shared = repository->GetLocalFileName(TVqRemoteFile("Sound", "a.wav"));
  ASSERT_FALSE(shared.empty());
  // Both entries found the same faithful copy in the cache.
  ASSERT_EQ(repository->GetLocalFileName(TVqRemoteFile("Sound", "b.wav")), shared);
  repository->DeleteFile(TVqRemoteFile("Sound", "a.wav"), true);
  // The caller asked for deletion from disk, but b.wav still points to the same copy, so the
  // request is sent with false and the file stays. For c.wav, with no other user, the true goes
  // through.
  EXPECT_FALSE(LastRequest()->ReadBoolean("DeleteFromDisk", true));
  EXPECT_TRUE(fs::exists(shared));
  const std::string solo = repository->GetLocalFileName(TVqRemoteFile("Sound", "c.wav"));
  repository->DeleteFile(TVqRemoteFile("Sound", "c.wav"), true);
  EXPECT_TRUE(LastRequest()->ReadBoolean("DeleteFromDisk"));
  EXPECT_FALSE(fs::exists(solo));
  EXPECT_EQ(repository->GetFiles("Sound"), std::vector<std::string>{"b.wav"});
  const size_t calls = site_->Calls().size();
  // Deleting an unknown file is a quiet no-op without a request, unlike DownloadFile and
  // ModifyFile, which throw for one.
  repository->DeleteFile(TVqRemoteFile("Sound", "gone.wav"), true);
  EXPECT_EQ(site_->Calls().size(), calls);
}

TEST_F(FileRepositoryTest, ModifySendsOnlyWhatChanges) {
  site_->SetReply("FileRepository.GetFileList", FileList({FileRecord("a.wav", "a"), FileRecord("b.wav", "b")}));
  auto repository = Make();
  repository->Refresh();
  const TVqRemoteFile a("Sound", "a.wav");
  // Source and target are equal, so only the enabled flag differs from the record, and the request
  // leaves out both new-name fields.
  repository->ModifyFile(a, a, false);
  EXPECT_FALSE(LastRequest()->Exists("NewFileName"));
  EXPECT_FALSE(LastRequest()->Exists("NewCategory"));
  EXPECT_FALSE(LastRequest()->ReadBoolean("Enabled", true));
  const size_t calls = site_->Calls().size();
  // ModifyFile sends its request without changing the list held here, which still has a.wav as
  // enabled. Asking for true therefore matches the known state and sends nothing.
  repository->ModifyFile(a, a, true);
  EXPECT_EQ(site_->Calls().size(), calls);
  repository->ModifyFile(a, TVqRemoteFile("Sound", "c.wav"), true);
  EXPECT_EQ(LastRequest()->ReadText("NewFileName"), "c.wav");
  EXPECT_FALSE(LastRequest()->Exists("NewCategory"));
  EXPECT_TRUE(Raises<EVqFileRepositoryRemoteFileAlreadyExists>(
      [&] { repository->ModifyFile(a, TVqRemoteFile("Sound", "b.wav"), true); }));
  // The source is looked up before the target: a.wav exists and would be a clash, but the missing
  // x.wav is what gets reported.
  EXPECT_TRUE(Raises<EVqFileRepositoryNoSuchRemoteFile>(
      [&] { repository->ModifyFile(TVqRemoteFile("Sound", "x.wav"), a, true); }));
}

}  // namespace
}  // namespace vq::testing

// The sound manager over a file repository on a stand-in site, with a real sound folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/files/file_repository.h"
#include "client/files/local_file_cache.h"
#include "client/files/sound_manager.h"
#include "client/client_test_util.h"
#include "client/files/file_test_util.h"
#include "support/expect_raise.h"

namespace vq::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder tree, repository and sound manager. The manager is given only the
// site and the local sounds, not the repository, so repository changes reach it through the site
// connection that both share.
class SoundManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (fs::temp_directory_path() / ("vq_sound_" + std::to_string(::getpid()))).string() + "/";
    // A run that ended before TearDown can leave a folder under the same process ID; clearing it
    // keeps stale sounds and cached copies out of the expectations.
    fs::remove_all(root_);
    fs::create_directories(root_ + "Sound");
    for (const char* name : {"signal.wav", "alarm.wav", "signal.mp3", "siren.mp3", "door.wav", "notes.txt"}) {
      std::ofstream(root_ + "Sound/" + name) << "local " << name;
    }
    site_ = std::make_shared<FakeSiteConnection>();
    site_->features.FMaxSupportedSmallFeature = ssfFileRepositoryAndAlarmSoundManager;
    site_->SetReply("FileRepository.DeleteFile", CreateVqData());
    site_->SetReply("FileRepository.AddFile", CreateVqData());
    TVqFileRepositoryFolders folders;
    folders.CacheFolder = root_ + "cache/";
    // The repository is set up on the site before the sound manager, and its cache folder is the
    // one the tests later write copies into.
    repository_ = CreateClientSiteComponent<TVqClientFileRepository>(ParamsOf(site_), folders);
    sounds_ = CreateClientSoundManager(site_, std::make_shared<const TVqLocalSounds>(TVqLocalSounds::Load(root_ + "Sound/")));
  }
  void TearDown() override {
    site_->Disconnect();
    fs::remove_all(root_);
  }
  // Setting the reply changes only what the site would answer; the Refresh makes the repository
  // ask again and take over the new list.
  void SiteHas(const std::vector<IVqDataPtr>& records) {
    site_->SetReply("FileRepository.GetFileList", FileList(records));
    repository_->Refresh();
  }

  std::string root_;
  std::shared_ptr<FakeSiteConnection> site_;
  std::shared_ptr<TVqClientFileRepository> repository_;
  TVqClientSoundManagerPtr sounds_;
};

TEST_F(SoundManagerTest, SignalAndAlarmComeFirstAndDefaultNamesAreNotLocal) {
  SiteHas({});
  EXPECT_EQ(sounds_->GetAvailableSounds(false), (std::vector<std::string>{"Signal", "Alarm"}));
  // signal.mp3 carries a default name and notes.txt is no sound: neither is listed.
  EXPECT_EQ(sounds_->GetAvailableSounds(true), (std::vector<std::string>{"Signal", "Alarm", "Door", "Siren"}));
  // The argument picks between the two built-in names: true gives "Alarm", false gives "Signal".
  EXPECT_EQ(sounds_->GetDefaultAlarmSounds(true), "Alarm");
  EXPECT_EQ(sounds_->GetDefaultAlarmSounds(false), "Signal");
  // The lookup ignores case, and signal.wav is the file used although signal.mp3 lies beside it.
  EXPECT_EQ(sounds_->GetSoundFileName("signal"), root_ + "Sound/signal.wav");
  EXPECT_FALSE(sounds_->GetIsLocalSound("Signal"));
  EXPECT_TRUE(sounds_->GetIsLocalSound("siren"));
  EXPECT_EQ(sounds_->GetSoundFileName("Siren"), root_ + "Sound/siren.mp3");
  EXPECT_FALSE(sounds_->GetSoundExists("Nothing"));
  EXPECT_FALSE(sounds_->GetSoundExists(""));
  // The name is the file name without folder and extension, with its first letter in upper case.
  // The extension matches in any case, and a leading digit stays as it is.
  EXPECT_EQ(SoundNameFromFileName("/x/door bell.WAV"), "Door bell");
  EXPECT_EQ(SoundNameFromFileName("9lives.mp3"), "9lives");
}

TEST_F(SoundManagerTest, ARepositorySoundNeedsItsOwnCopyAndHidesTheLocalOne) {
  // door.wav of the site differs from the local door.wav: no copy is found for it.
  SiteHas({FileRecord("door.wav", "the site's door"), FileRecord("bell.mp3", "ring"), FileRecord("z.txt", "z")});
  // "Door" is listed once although both sides have it, and z.txt is left out because its extension
  // is not that of a sound.
  EXPECT_EQ(sounds_->GetAvailableSounds(true), (std::vector<std::string>{"Signal", "Alarm", "Bell", "Door", "Siren"}));
  // The result is empty rather than the path of the local door.wav, so a caller cannot play the
  // wrong sound under the site's name.
  EXPECT_EQ(sounds_->GetSoundFileName("door"), "");
  EXPECT_FALSE(sounds_->GetIsLocalSound("Door"));
  // Once the repository has a copy, the name finds it (ignoring case).
  std::ofstream(root_ + "cache/door.wav") << "the site's door";
  repository_->Refresh();
  EXPECT_EQ(sounds_->GetSoundFileName("door"), root_ + "cache/door.wav");
}

TEST_F(SoundManagerTest, AddingATakenNameIsRefusedAndOnlyRepositorySoundsAreDeleted) {
  SiteHas({FileRecord("bell.mp3", "ring")});
  std::ofstream(root_ + "Alarm.mp3") << "alarm";
  std::ofstream(root_ + "bell.wav") << "another bell";
  // Names are compared without their extension: Alarm.mp3 meets the built-in "Alarm", and bell.wav
  // meets the site's bell.mp3.
  for (const char* taken : {"Alarm.mp3", "bell.wav"}) {
    EXPECT_TRUE(RaisesCoded<EVqFileRepositoryRemoteFileAlreadyExists>(
        [&] { sounds_->AddSound(root_ + taken); }, 0x1C0002, "File already exists in the remote repository."))
        << taken;
  }
  // Matching only a local sound is allowed.
  std::ofstream(root_ + "siren.wav") << "my siren";
  EXPECT_EQ(sounds_->AddSound(root_ + "siren.wav"), "Siren");
  EXPECT_EQ(site_->Calls().back(), "FileRepository.AddFile");
  EXPECT_EQ(site_->Requests().back()->ReadVqData("File")->ReadText("FileName"), "siren.wav");

  // The count is taken after the successful add, so an unchanged count shows that deleting a local
  // sound sends nothing.
  const size_t calls = site_->Calls().size();
  sounds_->DeleteSound("Door");  // local only
  EXPECT_EQ(site_->Calls().size(), calls);
  sounds_->DeleteSound("bell");
  EXPECT_EQ(site_->Calls().back(), "FileRepository.DeleteFile");
  // The caller passes a sound name, while the request carries the full file name the repository
  // holds for it.
  EXPECT_EQ(site_->Requests().back()->ReadText("FileName"), "bell.mp3");
}

TEST(SoundManagerWithoutRepositoryTest, ASiteWithoutARepositoryIsAClearError) {
  auto site = std::make_shared<FakeSiteConnection>();
  // With neither a repository nor local sounds, a lookup by name still answers with an empty path,
  // while listing the sounds raises.
  auto sounds = CreateClientSoundManager(site, nullptr);
  EXPECT_EQ(sounds->GetSoundFileName("Alarm"), "");
  EXPECT_TRUE(Raises<EVqFileRepository>([&] { sounds->GetAvailableSounds(false); }));
}

}  // namespace
}  // namespace vq::testing

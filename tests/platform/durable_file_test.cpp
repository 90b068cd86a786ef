/*
 * Runs the synced writer and the atomic writer against a real folder and checks what is on disk
 * afterwards: the content, the permission bits and the exact set of names. The fixture gives each
 * test a folder of its own, emptied before the test and removed after it. A failed write is judged
 * by the two values its result carries, the step that failed and the errno seen there.
 */
#include "platform/durable_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vq::platform {
namespace {

namespace fs = std::filesystem;

class DurableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps the tests of one run apart.
    folder_ = fs::path(::testing::TempDir()) /
              ("durable-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are used again, so a run that was killed may have left a folder of this very
    // name.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string File(const std::string& name) const { return (folder_ / name).string(); }
  static std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Drops the file type bits, so a regular file's 0100644 compares as 0644.
    return st.st_mode & 0777;
  }
  // Only the named files are in the folder: no temporary or half-written file stayed.
  void ExpectOnlyFiles(std::initializer_list<std::string> names) const {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      ++count;
      EXPECT_NE(std::find(names.begin(), names.end(), entry.path().filename().string()), names.end())
          << entry.path();
    }
    // Names in a folder are unique, so equal counts plus the membership check above make the two
    // sets equal.
    EXPECT_EQ(count, names.size());
  }

  fs::path folder_;
};

TEST_F(DurableFileTest, SyncedWriteCreatesTruncatesOrRefusesAsAsked) {
  const std::string path = File("a");
  ASSERT_TRUE(WriteFileSynced(path, "first, longer", 13));
  // Shorter than the first text on purpose: without truncation the file would read "second
  // longer".
  ASSERT_TRUE(WriteFileSynced(path, "second", 6));
  EXPECT_EQ(Content(path), "second");

  const FileWriteResult refused = WriteFileSynced(path, "third", 5, {.exclusive = true});
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.step, FileStep::kCreate);
  EXPECT_EQ(refused.error, EEXIST);
  EXPECT_EQ(Content(path), "second");  // a refused exclusive create leaves the file alone

  // The writer does not make parent folders, so the open itself fails.
  const FileWriteResult no_folder = WriteFileSynced(File("missing/b"), "x", 1);
  EXPECT_EQ(no_folder.step, FileStep::kCreate);
  EXPECT_EQ(no_folder.error, ENOENT);
  ExpectOnlyFiles({"a"});
}

TEST_F(DurableFileTest, ExactModeIgnoresTheUmask) {
  // The umask belongs to the whole process. Under 077 a plain 0644 ends as 0600.
  const mode_t previous = ::umask(077);
  const FileWriteResult loose = WriteFileSynced(File("loose"), "x", 1, {.mode = 0644});
  const FileWriteResult exact = WriteFileSynced(File("exact"), "x", 1, {.mode = 0644, .exact_mode = true});
  ::umask(022);
  const FileWriteResult narrow = WriteFileSynced(File("narrow"), "x", 1, {.mode = 0666, .exact_mode = true});
  ::umask(previous);
  // Asserted only once the old umask is back, because a failing ASSERT leaves the test at once.
  ASSERT_TRUE(loose && exact && narrow);
  EXPECT_EQ(ModeOf(File("loose")), 0600u);
  EXPECT_EQ(ModeOf(File("exact")), 0644u);
  EXPECT_EQ(ModeOf(File("narrow")), 0666u);
}

TEST_F(DurableFileTest, AtomicWriteReplacesOrKeepsAndNeverLeavesItsTemporaryFile) {
  const std::string path = File("target");
  const std::string temp = File("target.tmp");
  ASSERT_TRUE(WriteFileAtomically(path, temp, "one", 3, FileInstall::kReplace));
  ASSERT_TRUE(WriteFileAtomically(path, temp, "two", 3, FileInstall::kReplace));
  EXPECT_EQ(Content(path), "two");
  ExpectOnlyFiles({"target"});

  // The temporary file is written first; the clash shows only when it is to get its final name.
  const FileWriteResult kept = WriteFileAtomically(path, temp, "three", 5, FileInstall::kKeepExisting);
  EXPECT_FALSE(kept);
  EXPECT_EQ(kept.step, FileStep::kName);
  EXPECT_EQ(kept.error, EEXIST);
  EXPECT_EQ(Content(path), "two");  // the first writer wins
  ExpectOnlyFiles({"target"});

  ASSERT_TRUE(WriteFileAtomically(File("fresh"), temp, "four", 4, FileInstall::kKeepExisting));
  EXPECT_EQ(Content(File("fresh")), "four");

  // A name that cannot be given (a folder sits there) fails at that step and cleans up.
  fs::create_directories(folder_ / "busy" / "inside");
  // The errno for naming a file over a folder differs between systems, so only a nonzero value is
  // required.
  const FileWriteResult blocked = WriteFileAtomically(File("busy"), temp, "five", 4, FileInstall::kReplace);
  EXPECT_EQ(blocked.step, FileStep::kName);
  EXPECT_NE(blocked.error, 0);
  ExpectOnlyFiles({"target", "fresh", "busy"});
}

}  // namespace
}  // namespace vq::platform

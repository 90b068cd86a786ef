/*
 * Keeps costly generated test files on disk so later runs can reuse them. A request names a file
 * and supplies a maker and a check; the maker runs only when no file passes the check. FFmpeg
 * clips take the same path, named by a hash of their arguments.
 */
#include "support/test_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "support/child_process.h"

namespace vq::testing {
namespace {

namespace fs = std::filesystem;

// FNV-1a: a name that stays the same from build to build and machine to machine.
uint64_t StableHash(const std::vector<std::string>& parts) {
  uint64_t h = 14695981039346656037ull;
  for (const std::string& part : parts) {
    // The added zero byte marks where each part ends, so {"ab", "c"} and {"a", "bc"} hash
    // differently.
    for (const char c : part + '\0') {
      h ^= static_cast<uint8_t>(c);
      h *= 1099511628211ull;
    }
  }
  return h;
}

}  // namespace

std::string TestCacheFolder() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  return ((ec ? fs::temp_directory_path() : program.parent_path()) / "test-cache").string();
}

std::string CachedFile(const std::string& name, const FileMaker& make, const FileCheck& usable) {
  const fs::path path = fs::path(TestCacheFolder()) / name;
  if (fs::exists(path) && usable(path.string())) return path.string();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // The process id keeps test programs running at once from writing the same partial file, and
  // staying in the target's folder lets the rename replace it in one step.
  const std::string temp = path.string() + ".part" + std::to_string(::getpid());
  if (!make(temp) || !usable(temp)) {
    fs::remove(temp, ec);
    ADD_FAILURE() << "could not make the test file " << path.string();
    return "";
  }
  fs::rename(temp, path, ec);  // replaces a refused file whole
  if (ec) {
    fs::remove(temp, ec);
    ADD_FAILURE() << "could not put the test file " << path.string() << " in place: " << ec.message();
    return "";
  }
  return path.string();
}

// `args` must name the output format (-f), as ffmpeg writes to a name ending in .part and the
// process id, not in `extension`.
std::string CachedFFmpegOutput(const std::vector<std::string>& args, const std::string& extension,
                               const FileCheck& usable) {
  char name[32];
  std::snprintf(name, sizeof(name), "%016llx", static_cast<unsigned long long>(StableHash(args)));
  return CachedFile(std::string("clips/") + name + extension,
                    [&](const std::string& out) {
                      std::vector<std::string> all = {"-nostdin", "-v", "error"};
                      all.insert(all.end(), args.begin(), args.end());
                      all.insert(all.end(), {"-y", out});
                      const ProcessResult r = RunProcess(FindOnPath("ffmpeg").value_or("ffmpeg"), all);
                      EXPECT_EQ(r.exit_code, 0) << r.err;
                      return r.exit_code == 0;
                    },
                    usable);
}

}  // namespace vq::testing

// Files that tests make with outside programs (ffmpeg, openssl) and that many test processes
// need alike, made once for the build tree instead of once per test process: each test runs
// in a process of its own, and such a run costs seconds on a loaded machine.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vq::testing {

// <build tree>/test-cache (the test programs are built at the top of the build tree).
std::string TestCacheFolder();

using FileCheck = std::function<bool(const std::string& path)>;
using FileMaker = std::function<bool(const std::string& path)>;  // false when it failed

// The path of the file `name` in the cache folder. A file there is used when `usable` accepts
// it; it comes from disk, written by another process, so one it refuses is made anew: `make`
// writes it under a name of this process, `usable` checks that, and it is renamed into place,
// so tests that start together never read half a file. "" and a test failure naming the file
// when no usable file came.
std::string CachedFile(const std::string& name, const FileMaker& make, const FileCheck& usable);

// The file ffmpeg writes for `args` (its input, encoding options and output format, the output
// file left out), cached under a name that hashes them, ending in `extension` (".h264").
std::string CachedFFmpegOutput(const std::vector<std::string>& args, const std::string& extension,
                               const FileCheck& usable);

}  // namespace vq::testing

// Replays fuzz corpora through their targets as ordinary tests: `<program> <target> <paths>...`
// feeds every file under the given folders (or the files themselves) once to the named target.
// A crash or sanitizer report fails the test. The targets of one area share this program, each
// entry point renamed after its target by the build (fuzz_replay_targets.inc lists them).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#define VQ_FUZZ_TARGET(name) extern "C" int VqFuzz_##name(const uint8_t* data, size_t size);
#include "fuzz_replay_targets.inc"
#undef VQ_FUZZ_TARGET

namespace {

using FuzzEntry = int (*)(const uint8_t* data, size_t size);

struct FuzzTarget {
  const char* name;
  FuzzEntry run;
};

#define VQ_FUZZ_TARGET(name) {#name, &VqFuzz_##name},
constexpr FuzzTarget kTargets[] = {
#include "fuzz_replay_targets.inc"
};
#undef VQ_FUZZ_TARGET

void RunFile(FuzzEntry run, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  run(bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  FuzzEntry run = nullptr;
  for (const FuzzTarget& target : kTargets)
    if (argc > 1 && std::strcmp(argv[1], target.name) == 0) run = target.run;
  if (!run) {
    std::fprintf(stderr, "usage: %s <target> <corpus folder or file>...\ntargets:", argv[0]);
    for (const FuzzTarget& target : kTargets) std::fprintf(stderr, " %s", target.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  size_t count = 0;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(p)) {
        if (entry.is_regular_file()) {
          RunFile(run, entry.path());
          ++count;
        }
      }
    } else if (std::filesystem::exists(p)) {
      RunFile(run, p);
      ++count;
    }
  }
  // An empty input is always worth one run: it is the first thing a fuzzer tries.
  run(nullptr, 0);
  std::printf("replayed %zu inputs\n", count);
  return 0;
}

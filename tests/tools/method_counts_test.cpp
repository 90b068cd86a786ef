// scripts/method-counts run by a Python that lacks libclang's module (a user's own Python first
// on PATH): it starts again under the interpreter that has it and counts the classes of a file
// of the gateway's road.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using vq::testing::ProcessResult;
using vq::testing::RunProcess;

TEST(MethodCountsTest, RunsUnderAPythonWithoutTheClangModule) {
  const fs::path dir = fs::temp_directory_path() / ("vq_method_counts_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Debian's interpreter without its site folders: no clang module there.
  const fs::path python = dir / "python3";
  std::ofstream(python) << "#!/bin/sh\nexec /usr/bin/python3 -S \"$@\"\n";
  fs::permissions(python, fs::perms::owner_all);
  const ProcessResult plain = RunProcess(python.string(), {"-c", "import clang.cindex"});
  ASSERT_NE(plain.exit_code, 0) << "the stand-in Python has the clang module";

  const std::string source = VQ_SOURCE_DIR;
  std::ofstream(dir / "compile_commands.json")
      << "[{\"directory\": \"" << source << "\", \"file\": \"src/core/guid.cpp\", \"arguments\": [\"clang++-16\", "
      << "\"-std=c++20\", \"-I" << source << "/src\", \"-c\", \"src/core/guid.cpp\"]}]\n";
  const ProcessResult r = RunProcess(
      python.string(), {source + "/scripts/method-counts", "--over", "0", "--build", dir.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("vq::TGUID"), std::string::npos) << r.out << r.err;
  fs::remove_all(dir);
}

}  // namespace

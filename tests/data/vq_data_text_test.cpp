// The text form: every fixture and a document of every type go to text and back to the same
// bytes, in-process and through the vqdump tool; malformed text is refused with its line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "data/vq_data.h"
#include "data/vq_data_text.h"
#include "data/container/encrypted_container.h"
#include "data/crypto/vq_keys.h"

namespace vq {
namespace {

// Checks that the text form loses nothing, mostly by comparing saved bytes instead of single
// fields. Some tests convert in-process with VqDataToText and VqDataFromText. The others run the
// built vqdump through RunCommand and compare what it leaves in a temporary directory. The build
// supplies VQ_SOURCE_DIR, which locates the fixtures, and VQ_BINARY_DIR, which locates the tool,
// and the tool has to be built before its tests run.
const std::filesystem::path kFixtures = std::filesystem::path(VQ_SOURCE_DIR) / "tests/data/fixtures";

// Binary mode keeps the bytes free of newline translation. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(VqDataText, FixturesRoundTripInProcess) {
  for (const char* name : {"request.bin", "oddities.bin"}) {
    SCOPED_TRACE(name);
    std::string bytes = ReadFile(kFixtures / name);
    // Stops here if the fixture is missing, since ReadFile would then return an empty string.
    ASSERT_FALSE(bytes.empty());
    IVqDataPtr d = CreateVqData();
    d->LoadFromString(bytes);
    std::string text = VqDataToText(d);
    IVqDataPtr back = VqDataFromText(text);
    EXPECT_EQ(back->SaveToString(), bytes);
    // The text has to be stable as well: a second conversion gives exactly the first text.
    EXPECT_EQ(VqDataToText(back), text);
  }
  // This fixture goes through the file loader, so the saved forms before and after the text step
  // are compared, not the raw file. Zones includes -32768, the lowest value an Int16 can hold.
  IVqDataPtr settings = CreateVqDataFromFile((kFixtures / "settings.vqd").string());
  EXPECT_EQ(settings->ReadInteger("Port"), 53540);
  EXPECT_EQ(settings->ReadInt16Array("Zones"), (std::vector<int16_t>{1, -2, 300, -32768}));
  EXPECT_EQ(VqDataFromText(VqDataToText(settings))->SaveToString(), settings->SaveToString());
}

TEST(VqDataText, ReadableValues) {
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("Port", 53540);
  // The two bytes are the UTF-8 form of one accented letter, and the text must show them as they
  // are, without an escape.
  d->WriteString("Host", "caf\xC3\xA9");
  // 0.1 has no exact binary form. The text must give the short decimal, not the long expansion of
  // the stored double.
  d->WriteDouble("Scale", 0.1);
  d->WriteInt8Array("A", std::vector<int8_t>{1, -1});
  d->WriteVqData("Sub")->WriteBoolean("On", true);
  std::string text = VqDataToText(d);
  EXPECT_NE(text.find("Integer \"Port\" = 53540\n"), std::string::npos) << text;
  EXPECT_NE(text.find("String \"Host\" = \"caf\xC3\xA9\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Double \"Scale\" = 0.1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Array \"A\" = Int8 [1, -1]\n"), std::string::npos) << text;
  // The members of a nested document are indented by two spaces, and its closing brace has a line
  // to itself.
  EXPECT_NE(text.find("VqData \"Sub\" {\n  Boolean \"On\" = True\n}\n"), std::string::npos) << text;
}

TEST(VqDataText, MalformedTextNamesTheLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each message is a fragment to search for, so the first case pins only the line number.
  // 99999999999 is above the 32-bit limit of 2147483647, and 128 is one above the Int8 limit of
  // 127. The unclosed block is noticed only when the text runs out, so its fragment names the end
  // and not a line.
  const Case cases[] = {
      {"Integer \"a\" = 1\nInteger \"b\" = x\n", "Line 2: "},
      {"Integer \"a\" = 99999999999\n", "Line 1: bad integer"},
      {"Int8 \"a\" = 128\n", "Line 1: bad integer"},
      {"Frobnicate \"a\" = 1\n", "Line 1: unknown type"},
      {"String \"a\" = \"open\n", "Line 1: unterminated string"},
      {"String \"a\" = \"\\u0041\"\n", "Line 1: \\u in an 8-bit string"},
      {"RawData \"a\" = x\"0g\"\n", "Line 1: bad hex digit"},
      {"RawData \"a\" = x\"00\" lead x\"4200\"\n", "Line 1: the leading document"},
      {"VqData \"a\" {\nInteger \"b\" = 1\n", "'}' expected at the end"},
      {"}\n", "Line 1: '}' without a block"},
      {"Unknown 0x00 \"a\" = x\"\"\n", "Line 1: the type letter 0"},
      {"GUID \"a\" = {nope}\n", "Line 1: bad GUID"},
      {"Integer \"a\" = 1 2\n", "Line 1: unexpected text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      VqDataFromText(c.text);
      // Reached only if the text was accepted. FAIL also leaves the test, so later cases do not
      // run.
      FAIL();
    } catch (const EVqDataTextError& e) {
      EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
    }
  }
  // A hundred blocks are opened and none closed. The parser must answer with its own exception.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "VqData \"n\" {\n";
  EXPECT_THROW(VqDataFromText(deep), EVqDataTextError);
}

// Runs the built tool through the shell; the exit status.
int RunCommand(const std::string& command) {
  int status = std::system(command.c_str());
  // A shell ended by a signal has no exit code. It gives -1, which matches neither the 0 nor the 1
  // that the tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(VqDump, ToolRoundTripsFixturesByteForByte) {
  const std::filesystem::path tool = std::filesystem::path(VQ_BINARY_DIR) / "bin" / "vqdump";
  ASSERT_TRUE(std::filesystem::exists(tool)) << "build the vqdump target first: " << tool;
  // The process id keeps test runs that overlap out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("vqdump_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const char* name : {"request.bin", "oddities.bin", "settings.vqd"}) {
    SCOPED_TRACE(name);
    auto in = kFixtures / name;
    auto text = dir / (std::string(name) + ".txt");
    auto out = dir / name;
    // Asserted, not just expected, because the next command reads the text written here. The
    // single quotes let the paths contain spaces.
    ASSERT_EQ(RunCommand("'" + tool.string() + "' --to-text '" + in.string() + "' -o '" + text.string() + "'"), 0);
    ASSERT_EQ(RunCommand("'" + tool.string() + "' --from-text '" + text.string() + "' -o '" + out.string() + "'"), 0);
    EXPECT_EQ(ReadFile(out), ReadFile(in));
  }
  // Damaged input: a clear error and a failing status.
  std::ofstream(dir / "bad.bin", std::ios::binary) << std::string("\x42\x00\x01\x00", 4);
  // Run without a mode switch, the tool converts to text. The expected error message is discarded,
  // and the status must be exactly 1.
  EXPECT_EQ(RunCommand("'" + tool.string() + "' '" + (dir / "bad.bin").string() + "' -o /dev/null 2>/dev/null"), 1);
  std::filesystem::remove_all(dir);
}

TEST(VqDump, EncryptedFilesNeedTheKeyAndRoundTrip) {
  const std::filesystem::path tool = std::filesystem::path(VQ_BINARY_DIR) / "bin" / "vqdump";
  ASSERT_TRUE(std::filesystem::exists(tool)) << "build the vqdump target first: " << tool;
  auto dir = std::filesystem::temp_directory_path() / ("vqdump_vqe_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The directory is new, so a key pair is created in it. The name given here is also the base of
  // the .key file passed to the tool below.
  const TVqCrypKey key = LoadOrCreateKeyPair(dir.string(), "document-rsa2048", 2048);
  IVqDataPtr doc = CreateVqData();
  doc->WriteString("ExceptionClass", "EAccessViolation");
  doc->WriteInteger("Count", 9);
  doc->WriteVqData("Nested")->WriteText("Name", "\u00e9t\u00e9");
  const auto vqe = dir / "dump.vqe";
  SaveToEncryptedFile(*doc, vqe.string(), key);

  const std::string tool_q = "'" + tool.string() + "'";
  const std::string key_q = "'" + (dir / "document-rsa2048.key").string() + "'";
  EXPECT_EQ(RunCommand(tool_q + " '" + vqe.string() + "' -o /dev/null 2>/dev/null"), 1) << "no key given";
  const auto text = dir / "dump.txt";
  ASSERT_EQ(RunCommand(tool_q + " --key " + key_q + " '" + vqe.string() + "' -o '" + text.string() + "'"), 0);
  EXPECT_EQ(VqDataFromText(ReadFile(text))->SaveToString(), doc->SaveToString());

  const auto again = dir / "again.vqe";
  ASSERT_EQ(RunCommand(tool_q + " --from-text --key " + key_q + " '" + text.string() + "' -o '" + again.string() + "'"), 0);
  // Both sides are compared as decrypted documents. The two encrypted files are not compared with
  // each other.
  EXPECT_EQ(CreateVqDataFromEncryptedFile(again.string(), key)->SaveToString(), doc->SaveToString());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vq

// The INI reader: the line forms it reads, the lines it skips (by number), and the forms other
// readers take differently (":" is no separator, an indented line does not continue the last
// one, a line has no length limit).
#include "platform/ini_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq::platform {
namespace {

std::string Entries(const TIniText& ini) {
  std::string out;
  for (const TIniEntry& e : ini.Entries) out += std::to_string(e.Line) + ":" + e.Section + "|" + e.Key + "=" + e.Value + ";";
  return out;
}

TEST(IniFile, LineForms) {
  struct Case {
    const char* text;
    const char* entries;
    std::vector<int> skipped;
  } cases[] = {
      {"[S]\nkey = value\n", "2:S|key=value;", {}},
      {"  [ S ]  \n\t key\t=\t  value with  blanks  \n", "2:S|key=value with  blanks;", {}},
      {"[S]\nkey =\nother=\n", "2:S|key=;3:S|other=;", {}},
      {"[S]\n; a comment\n# another\n\n   \n", "", {}},
      {"[S]\nkey = 1 ; why\nurl = a;b\n", "2:S|key=1 ; why;3:S|url=a;b;", {}},  // no comment after a value
      {"[S]\nno equals sign\n= no key\nk = v\n", "4:S|k=v;", {2, 3}},
      {"k = before any section\n[S]\nk = v\n", "3:S|k=v;", {1}},
      {"[S\nk = v\n", "", {1, 2}},  // no section opened: its keys belong to none
      {"[S]\nhost:53540\nServer1 = 10.0.0.1:53540\n", "3:S|Server1=10.0.0.1:53540;", {2}},
      {"[S]\na = 1\n  b = 2\n", "2:S|a=1;3:S|b=2;", {}},
      {"\xEF\xBB\xBF[S]\r\na = 1\r\nb = 2\rc = 3", "2:S|a=1;3:S|b=2;4:S|c=3;", {}},
      {"[S]\nk = a = b\n", "2:S|k=a = b;", {}},
      {"[A]\nk = 1\n[B]\nk = 2\n[A]\nk = 3\n", "2:A|k=1;4:B|k=2;", {}},  // A's k again: the first counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TIniText ini = ParseIniText(c.text);
    EXPECT_EQ(Entries(ini), c.entries);
    EXPECT_EQ(ini.Skipped, c.skipped);
  }
  const std::string path(5000, 'p');
  const TIniText long_line = ParseIniText("[S]\nfile = " + path + "\nnext = 1\n");
  ASSERT_EQ(long_line.Entries.size(), 2u);
  EXPECT_EQ(long_line.Entries[0].Value, path);
  EXPECT_EQ(long_line.Entries[1].Key, "next");
}

// The platform's reader answers a key with its first line; the later ones are named.
TEST(IniFile, AKeyGivenAgainCountsWithItsFirstValue) {
  const TIniText ini = ParseIniText("[S]\nPort = 1\nport = 2\n[T]\nport = 3\n[s]\nPORT = 4\nother = 5\n");
  EXPECT_EQ(Entries(ini), "2:S|Port=1;5:T|port=3;8:s|other=5;");
  ASSERT_EQ(ini.Repeats.size(), 2u);
  EXPECT_EQ(ini.Repeats[0].Entry.Line, 3);
  EXPECT_EQ(ini.Repeats[0].Entry.Value, "2");
  EXPECT_EQ(ini.Repeats[0].FirstLine, 2);
  EXPECT_EQ(ini.Repeats[1].Entry.Key, "PORT");
  EXPECT_EQ(ini.Repeats[1].Entry.Section, "s");
  EXPECT_EQ(ini.Repeats[1].FirstLine, 2);
}

TEST(IniFile, NamesInAnyCaseAndIntegersAsThePlatformReadsThem) {
  EXPECT_TRUE(IniNameEquals("RtspServer", "rtspSERVER"));
  EXPECT_FALSE(IniNameEquals("Port", "Ports"));
  EXPECT_FALSE(IniNameEquals("\xC4", "\xE4"));  // ASCII letters only
  EXPECT_EQ(ParseIniInteger(" 42 "), 42);
  EXPECT_EQ(ParseIniInteger("-2147483648"), INT32_MIN);
  EXPECT_EQ(ParseIniInteger("2147483648"), std::nullopt);
  EXPECT_EQ(ParseIniInteger("$FFFFFFFF"), -1);
  EXPECT_EQ(ParseIniInteger("0x2162"), 0x2162);
  EXPECT_EQ(ParseIniInteger("0x1FFFFFFFF"), std::nullopt);
  EXPECT_EQ(ParseIniInteger(""), std::nullopt);
  EXPECT_EQ(ParseIniInteger("8554.0"), std::nullopt);
  EXPECT_EQ(ParseIniInteger("1 2"), std::nullopt);
}

}  // namespace
}  // namespace vq::platform

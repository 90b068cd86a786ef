/*
 * Checks how text turns into a host and port, how addresses are printed and compared, and how a
 * two-part version number is printed, ordered and packed into an integer. The parsing and
 * version-text checks walk a table of cases, so a new rule is usually one more row. Each case
 * builds its own objects, and nothing is carried from one test to the next.
 */
#include "core/network_address.h"

#include <gtest/gtest.h>

#include "core/version.h"

namespace vq {
namespace {

TEST(NetworkAddressTest, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* ip;
    int32_t port;
  };
  // The port is the piece between the first and second colon. "host:80:90" therefore gives 80,
  // while "a:b:c" has "b" there, which is no number, and falls back to the default 53540.
  const Case cases[] = {
      {"10.0.0.7:8080", true, "10.0.0.7", 8080},
      {"10.0.0.7", true, "10.0.0.7", 53540},
      {"10.0.0.7:", true, "10.0.0.7", 53540},
      {":8080", true, "", 8080},
      {"a:b:c", true, "a", 53540},
      {"host:80:90", true, "host", 80},
      {"  host:81 \t", true, "host", 81},
      {"host:abc", true, "host", 53540},
      {"host:65535", true, "host", 65535},
      {"host: 82", true, "host", 82},
      // Numbers that cannot be ports are refused.
      {"host:0", false, "", 0},
      {"host:-1", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:99999999999999999999", true, "host", 53540},  // not a number at all
      {"", false, "", 0},
      {" \r\n", false, "", 0},
  };
  for (const Case& c : cases) {
    // Starts filled in, so a refused text must clear the old host and not merely leave it alone.
    TVqNetworkAddress a("junk", 1);
    EXPECT_EQ(TVqNetworkAddress::TryParse(c.text, 53540, a), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a.IP, c.ip) << c.text;
      EXPECT_EQ(a.TCPPort, c.port) << c.text;
    } else {
      EXPECT_EQ(a.IP, "") << c.text;
      const TVqNetworkAddress parsed = TVqNetworkAddress::Parse(c.text, 53540);
      EXPECT_EQ(parsed.IP, "");
      EXPECT_EQ(parsed.TCPPort, 0) << c.text;
    }
  }
  EXPECT_EQ(TVqNetworkAddress(std::string_view("h")).TCPPort, 0);
}

TEST(NetworkAddressTest, TextAndEquality) {
  EXPECT_EQ(TVqNetworkAddress().ToString(), ":0");
  EXPECT_EQ(TVqNetworkAddress("10.0.0.7", 8080).ToString(), "10.0.0.7:8080");
  EXPECT_EQ(TVqNetworkAddress("h", -5).ToString(), "h:-5");
  EXPECT_EQ(TVqNetworkAddress("Server.Example", 1), TVqNetworkAddress("server.example", 1));
  EXPECT_NE(TVqNetworkAddress("server", 1), TVqNetworkAddress("server", 2));
  EXPECT_NE(TVqNetworkAddress("", 1), TVqNetworkAddress("x", 1));
  EXPECT_EQ(TVqNetworkAddress("", 1), TVqNetworkAddress("", 1));
  // The two byte pairs are capital and small e with acute. Case folding leaves them alone, so they
  // stay different hosts.
  EXPECT_NE(TVqNetworkAddress("\xC3\x89", 1), TVqNetworkAddress("\xC3\xA9", 1));  // ASCII only
}

TEST(VersionTest, TextAndOrder) {
  struct Case {
    uint16_t major, minor;
    const char* text;
  };
  // The minor number prints as a four-digit decimal fraction without its trailing zeros: 10 is
  // 0010 and gives "001", 5000 gives "5". Five digits also lose their zeros, so 12000 gives "12".
  const Case cases[] = {{2, 0, "v2.0"},     {2, 5000, "v2.5"},  {2, 10, "v2.001"},
                        {2, 1234, "v2.1234"}, {2, 12000, "v2.12"}, {3, 100, "v3.01"},
                        {0, 1, "v0.0001"},  {65535, 65535, "v65535.65535"}};
  for (const Case& c : cases) EXPECT_EQ(TVqVersion(c.major, c.minor).ToString(), c.text);
  EXPECT_LT(TVqVersion(1, 65535), TVqVersion(2, 0));
  EXPECT_EQ(TVqVersion(4, 2), TVqVersion(4, 2));
  EXPECT_GT(TVqVersion(4, 3), TVqVersion(4, 2));
  // Major fills the upper 16 bits and minor the lower 16, so 3 and 7 give 196615.
  EXPECT_EQ(TVqVersion(3, 7).AsInteger(), 3u * 65536 + 7);
  EXPECT_EQ(TVqVersion::FromInteger(0x00020005), TVqVersion(2, 5));
  EXPECT_EQ(TVqVersion(3, 100).ToAnsiString(), "v3.01");
}

}  // namespace
}  // namespace vq

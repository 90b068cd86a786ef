// The gateway's INI: [Servers] entries, the defaults, the TLS level and the refusal of a file
// without a usable server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "data/messages/vq_exception.h"
#include "gateway/gateway_config.h"
#include "gateway/gateway_errors.h"

namespace vq {
namespace {

TEST(GatewayConfig, ServerEntries) {
  struct Case {
    const char* value;
    const char* host;  // nullptr: skipped
    int32_t port;      // 0 with a host: refused
  };
  const Case cases[] = {
      {"site.example", "site.example", 53540},   // bare host: the site's default port
      {"site.example:1234", "site.example", 1234},
      {"site.example:http", "site.example", 53540},  // a port that is no number
      {"site.example:1234:9", "site.example", 1234},  // a third part is ignored
      {"  site.example  :1234", "site.example", 1234},  // blanks around the host go
      {":1234", nullptr, 0},                           // no host
      {"", nullptr, 0},
      {"   :1", nullptr, 0},
      {"site.example:70000", "site.example", 0},  // a number that is no TCP port: refused
      {"site.example:-5", "site.example", 0},
      {"site.example:0", "site.example", 0},
      {"site.example:65535", "site.example", 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.host && c.port == 0) {
      try {
        ParseGatewayServerEntry(c.value);
        ADD_FAILURE() << "an impossible port is refused";
      } catch (const VqException& e) {
        EXPECT_NE(std::string(e.what()).find(c.value), std::string::npos) << e.what();
      }
      continue;
    }
    const auto address = ParseGatewayServerEntry(c.value);
    if (!c.host) {
      EXPECT_FALSE(address.has_value());
      continue;
    }
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->IP, c.host);
    EXPECT_EQ(address->TCPPort, c.port);
  }
}

TEST(GatewayConfig, FileKeepsServerOrderAndDuplicatesAndDefaults) {
  const TVqGatewayConfig c = ParseGatewayConfig(
      "[Servers]\nb = 10.0.0.2:1\na = 10.0.0.1\nskipped = :5\nagain = 10.0.0.2:1\n");
  ASSERT_EQ(c.Servers.size(), 3u);
  EXPECT_EQ(c.Servers[0].ToString(), "10.0.0.2:1");
  EXPECT_EQ(c.Servers[1].ToString(), "10.0.0.1:53540");
  EXPECT_EQ(c.Servers[2].ToString(), "10.0.0.2:1");
  EXPECT_EQ(c.Port, 53560);
  EXPECT_FALSE(c.SendFrameBufferSize.has_value());  // the writer keeps its own limit
  EXPECT_EQ(c.TlsLevel, csPreferSSL);
}

TEST(GatewayConfig, OptionsAndTls) {
  const TVqGatewayConfig c = ParseGatewayConfig(
      "[Options]\nPort = 6000\n[TCP]\nSendFrameBufferSize = 12\n[Servers]\n1 = h\n"
      "[TLS]\nLevel = require\nRootCA = /r.pem\nCertificate = /c.pem\nPrivateKey = /k.pem\n");
  EXPECT_EQ(c.Port, 6000);
  EXPECT_EQ(c.SendFrameBufferSize, 12);
  EXPECT_EQ(c.TlsLevel, csSSLRequired);
  EXPECT_EQ(c.Tls.RootCA, "/r.pem");
  EXPECT_EQ(c.Tls.Certificate, "/c.pem");
  EXPECT_EQ(c.Tls.PrivateKey, "/k.pem");
  EXPECT_EQ(ParseGatewayConfig("[Options]\nPort = many\n[Servers]\n1 = h\n").Port, 53560);
}

TEST(GatewayConfig, LinksBeforeLoginTakePositiveCountsAndKeepTheirDefaultsOtherwise) {
  struct Case {
    const char* values;
    uint32_t all, per_address;
  } cases[] = {
      {"", 1000, 100},
      {"MaxLinksBeforeLogin = 50\nMaxLinksBeforeLoginPerAddress = 5\n", 50, 5},
      {"MaxLinksBeforeLogin = 0\nMaxLinksBeforeLoginPerAddress = -3\n", 1000, 100},
      {"MaxLinksBeforeLogin = lots\nMaxLinksBeforeLoginPerAddress = 7x\n", 1000, 100},
      {"MaxLinksBeforeLogin = 99999999999\n", 1000, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    const TVqGatewayConfig config = ParseGatewayConfig(std::string("[Servers]\n1 = h\n[TCP]\n") + c.values);
    EXPECT_EQ(config.PreLogin.MaxWaiting, c.all);
    EXPECT_EQ(config.PreLogin.MaxWaitingPerAddress, c.per_address);
    EXPECT_EQ(config.PreLogin.HandshakeMs, 5000u);
    EXPECT_EQ(config.PreLogin.LoginMs, 30000u);
  }
}

TEST(GatewayConfig, RefusesFilesWithoutServersAndBadLevels) {
  const char* no_servers[] = {"", "[Servers]\n", "[Servers]\na = :1\nb = \n", "[Options]\nPort = 1\n"};
  for (const char* text : no_servers) {
    SCOPED_TRACE(text);
    try {
      ParseGatewayConfig(text);
      FAIL() << "accepted";
    } catch (const VqException& e) {
      EXPECT_STREQ(e.what(), "No server(s) specified!");
    }
  }
  // A missing file reads as an empty one.
  EXPECT_THROW(LoadGatewayConfig((std::filesystem::temp_directory_path() / "vq_no_such_gateway.ini").string()),
               VqException);
  EXPECT_THROW(ParseGatewayConfig("[Servers]\n1 = h\n[TLS]\nLevel = sometimes\n"), EVqGateway);
}

}  // namespace
}  // namespace vq

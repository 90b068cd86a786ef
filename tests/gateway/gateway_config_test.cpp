// The gateway's INI: sections and keys in any letter case, skipped lines and unknown keys told
// by line, [Servers] entries, the defaults, the TLS level, file settings handed as systemd
// credentials, and the refusal of a file without a usable server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// A port the listener would cut to 16 bits is another port: refused as a [Servers] port is.
TEST(GatewayConfig, OwnPortOutsideThePortRangeIsRefused) {
  struct Case {
    const char* value;
    int32_t port;  // -1: refused
  } cases[] = {{"0", 0}, {"65535", 65535}, {"$FFFF", 65535}, {"70000", -1}, {"65536", -1}, {"-5", -1}, {"-1", -1},
               {"$FFFFFFFF", -1}, {"many", 53560}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string text = std::string("[Servers]\n1 = h\n[Options]\nPort = ") + c.value + "\n";
    if (c.port >= 0) {
      EXPECT_EQ(ParseGatewayConfig(text).Port, c.port);
      continue;
    }
    try {
      ParseGatewayConfig(text);
      ADD_FAILURE() << "accepted";
    } catch (const VqException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("gateway configuration: bad [Options] Port \"") + c.value +
                                           "\" on line 4 (a port must lie in 0-65535; 0: any free port)");
    }
  }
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

TEST(GatewayConfig, LoginBoundsTakePositiveCountsAndKeepTheirDefaultsOtherwise) {
  struct Case {
    const char* values;
    uint32_t per_user, per_address, at_once;
  } cases[] = {
      {"", 100, 1000, 64},
      {"MaxLoginsPerUser = 40\nmaxloginsperaddress = 5000\nMaxLoginsAtOnce = 8\n", 40, 5000, 8},
      {"MaxLoginsPerUser = 0\nMaxLoginsPerAddress = -3\nMaxLoginsAtOnce = 0\n", 100, 1000, 64},
      {"MaxLoginsPerUser = many\nMaxLoginsPerAddress = 99999999999\nMaxLoginsAtOnce = some\n", 100, 1000, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    const TVqGatewayConfig config = ParseGatewayConfig(std::string("[Servers]\n1 = h\n[TCP]\n") + c.values);
    EXPECT_EQ(config.MaxLoginsPerUser, c.per_user);
    EXPECT_EQ(config.MaxLoginsPerAddress, c.per_address);
    EXPECT_EQ(config.MaxLoginsAtOnce, c.at_once);
    EXPECT_TRUE(config.Notes.empty()) << config.Notes.front();
  }
}

// An INI carried over from another installation: what it says must be read as that
// installation's reader read it, and what cannot be read must be told, not dropped in silence.
TEST(GatewayConfig, ReadsSettingsInAnyCaseAndTellsWhatItSkips) {
  struct Case {
    const char* text;
    int32_t port;
    size_t servers;
    int32_t frame_buffer;  // 0: not set
    std::vector<std::string> notes;
  } cases[] = {
      {"[options]\nport = 31562\n[SERVERS]\n1 = h\n", 31562, 1, 0, {}},
      {"[Options]\nPORT=31562\n[servers]\nx=h\n[tcp]\nsendframebuffersize = 12\n", 31562, 1, 12, {}},
      {"  [ Options ]\n\t Port \t=\t 31562  \n[Servers]\n  a = h:1  \n", 31562, 1, 0, {}},
      {"; made by hand\n[Options]\n# old: Port = 1\nPort = 31562\n[Servers]\n1 = h\n", 31562, 1, 0, {}},
      // No comment after a value: the platform's reader reads "31562 ; the new one", no number.
      {"[Options]\nPort = 31562 ; the new one\n[Servers]\n1 = h\n", 53560, 1, 0,
       {"gateway configuration: the value of [Options] Port on line 2 is read whole, \";\" and all: a value holds "
        "no comment"}},
      {"[Options]\nPort = 31562\n[Servers]\nh2:53540\n1 = h\n", 31562, 1, 0,
       {"gateway configuration: line 4 is skipped (neither a [section] nor a key = value line)"}},
      {"[Options]\nProt = 1\nprot = 2\n[Servers]\n1 = h\n[Extra]\nThing = x\n", 53560, 1, 0,
       {"gateway configuration: [Options] Prot on line 2 is not a setting of the gateway: ignored",
        "gateway configuration: [Extra] Thing on line 7 is not a setting of the gateway: ignored"}},
      {"[Options]\nPort =\n[Servers]\n1 = h\nempty =\n[TCP]\nSendFrameBufferSize =\n", 53560, 1, 0, {}},
      {"[Options]\nPort = 1\nport = 2\n[Servers]\n1 = h\n", 1, 1, 0,  // the first one counts
       {"gateway configuration: [Options] port on line 3 is given before, on line 2: the first one counts"}},
      {"[Servers]\n1 = h\n1 = other\n", 53560, 1, 0,
       {"gateway configuration: [Servers] 1 on line 3 is given before, on line 2: the first one counts"}},
      {"[Servers]\n1 = h\n[RtspServer]\nPort = 8554\nhttpport = 0\nTranscodeKbps = 512\n", 53560, 1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TVqGatewayConfig config = ParseGatewayConfig(c.text);
    EXPECT_EQ(config.Port, c.port);
    EXPECT_EQ(config.Servers.size(), c.servers);
    EXPECT_EQ(config.SendFrameBufferSize.value_or(0), c.frame_buffer);
    EXPECT_EQ(config.Notes, c.notes);
  }
  const TVqGatewayConfig push = ParseGatewayConfig("[push]\nserviceaccountfile = /etc/a.json\n[servers]\n1 = h\n"
                                                   "[tls]\nlevel = Require\n");
  EXPECT_EQ(push.PushServiceAccountFile, "/etc/a.json");
  EXPECT_EQ(push.TlsLevel, csSSLRequired);
}

// Under systemd the unit hands the account and key files over as credentials: a file setting
// that is no absolute path names one of them.
TEST(GatewayConfig, FileSettingsThatAreNoPathsAreCredentials) {
  TVqGatewayConfig config = ParseGatewayConfig(
      "[Servers]\n1 = h\n[Push]\nServiceAccountFile = push-account.json\n"
      "[TLS]\nRootCA = /etc/ca.pem\nCertificate = gateway.pem\nPrivateKey = gateway.key\n");
  TVqGatewayConfig outside = config;
  ResolveGatewayConfigFiles(outside, "");
  EXPECT_EQ(outside.PushServiceAccountFile, "push-account.json");
  ResolveGatewayConfigFiles(config, "/run/credentials/corvane-gateway.service");
  EXPECT_EQ(config.PushServiceAccountFile, "/run/credentials/corvane-gateway.service/push-account.json");
  EXPECT_EQ(config.Tls.RootCA, "/etc/ca.pem");
  EXPECT_EQ(config.Tls.Certificate, "/run/credentials/corvane-gateway.service/gateway.pem");
  EXPECT_EQ(config.Tls.PrivateKey, "/run/credentials/corvane-gateway.service/gateway.key");
  EXPECT_EQ(config.Tls.GatewayCA, "");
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

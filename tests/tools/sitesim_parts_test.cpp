// The simulated site's parts without a network: password verifiers, the configuration file,
// the fixture folder and the command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "data/vq_data.h"
#include "sitesim/fixture_store.h"
#include "sitesim/site_config.h"
#include "sitesim/site_description.h"
#include "sitesim/site_options.h"
#include "sitesim/user_store.h"

namespace vq::tools {
namespace {

namespace fs = std::filesystem;

// A folder that lives as long as the object. Its name holds only the process ID, so test processes
// running side by side keep apart, but a second TempDir alive in the same process would empty the
// first one's folder. Each test here therefore holds just one.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("vq_sitesim_parts_" + std::to_string(::getpid()))) {
    // Files left by an earlier run that ended without the destructor would otherwise be loaded too
    // and upset the counts the tests expect.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  // Replaces a file of the same name, as the loop over bad configurations relies on. The stream
  // closes on return, so the text is on file before the caller uses the path.
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream out(path_ / name, std::ios::binary);
    out << text;
    return (path_ / name).string();
  }
  std::string Path() const { return path_.string(); }

 private:
  fs::path path_;
};

TEST(SiteUsersTest, VerifiersAcceptOnlyTheirPassword) {
  // The verifier begins with its scheme and does not hold the password as readable text.
  const std::string salted = MakePasswordVerifier("s3cret");
  EXPECT_EQ(salted.rfind("sha256:", 0), 0u);
  EXPECT_EQ(salted.find("s3cret"), std::string::npos);
  EXPECT_NE(MakePasswordVerifier("s3cret"), salted);  // a new salt each time

  // Three forms are accepted: sha256 with a salt and a digest in hex, "plain:" before the
  // password, and the bare password. The malformed sha256 forms must answer false and not throw,
  // since an exception would fail the test. "sha256:00:0011" has a digest of two bytes, where
  // SHA-256 gives 32.
  struct Case {
    std::string verifier, password;
    bool ok;
  } cases[] = {
      {salted, "s3cret", true},
      {salted, "s3cre", false},
      {salted, "", false},
      {"plain:s3cret", "s3cret", true},
      {"s3cret", "s3cret", true},
      {"s3cret", "S3cret", false},
      {"sha256:zz:00", "s3cret", false},     // not hex
      {"sha256:0011", "s3cret", false},      // no digest
      {"sha256:00:0011", "s3cret", false},   // digest too short
      {"", "", true},                        // an empty password is a password like any other
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verifier + " / " + c.password);
    EXPECT_EQ(VerifyPassword(c.verifier, c.password), c.ok);
  }

  // A user added without an ID gets the one derived from the name; a given ID takes its place.
  SiteUsers users;
  const TGUID fixed = CreateGUID();
  users.Add("admin", salted);
  users.Add("viewer", "plain:v", fixed);
  EXPECT_EQ(users.Check("admin", "s3cret"), DeriveUserID("admin"));
  EXPECT_EQ(users.Check("viewer", "v"), fixed);
  // Login names are compared with their case. The unknown user is tried with an empty password
  // because an empty verifier accepts one, as above: a missing user must not be treated as a user
  // with an empty verifier.
  EXPECT_FALSE(users.Check("Admin", "s3cret"));
  EXPECT_FALSE(users.Check("nobody", ""));
  // The derived ID depends on the name alone, so it is the same at each call without being stored.
  EXPECT_EQ(DeriveUserID("admin"), DeriveUserID("admin"));
  EXPECT_NE(DeriveUserID("admin"), DeriveUserID("admin2"));
}

TEST(SiteConfigTest, ReadsTheFileAndNamesTheLineOfAMistake) {
  TempDir dir;
  // One file with each section the loader is tested on. Alice has no entry in [user_ids], bob has
  // one, and bob's denied cameras are a list of two parted by a comma.
  const std::string good = dir.Write("site.ini",
                                     "[site]\n"
                                     "id = {11111111-2222-4333-8444-555555555555}\n"
                                     "name = Lab\n"
                                     "fixtures = answers\n"
                                     "recording_size = 640x360\n"
                                     "[users]\n"
                                     "alice = plain:a\n"
                                     "bob = b\n"
                                     "[user_ids]\n"
                                     "bob = {BBBBBBBB-2222-4333-8444-555555555555}\n"
                                     "[denied_cameras]\n"
                                     "bob = {CA3E0000-0000-4000-8000-000000000001}, "
                                     "{CA3E0000-0000-4000-8000-000000000002}\n"
                                     "[branch]\n"
                                     "server = 10.0.0.9:53541\n"
                                     "server_id = {BBBBBBBB-0000-4333-8444-555555555555}\n");
  SiteConfig c = LoadSiteConfig(good);
  EXPECT_EQ(GUIDToString(c.site_id), "{11111111-2222-4333-8444-555555555555}");
  // The file gives no server ID in [site], yet the loaded configuration has one.
  EXPECT_FALSE(c.server_id.IsNull());
  EXPECT_EQ(c.name, "Lab");
  EXPECT_EQ(std::pair(c.recording_width, c.recording_height), std::pair(640, 360));
  // A relative fixtures folder is taken from the folder of the configuration file, not from the
  // working directory of the process.
  EXPECT_EQ(c.fixtures_dir, (fs::path(dir.Path()) / "answers").string());
  EXPECT_EQ(c.users.Count(), 2u);
  // The ID from [user_ids] is the one bob logs in with, in place of a derived one.
  EXPECT_EQ(c.users.Check("bob", "b"), StringToGUID("{BBBBBBBB-2222-4333-8444-555555555555}"));
  EXPECT_TRUE(c.users.Check("alice", "a"));
  EXPECT_EQ(c.branch.host, "10.0.0.9");
  EXPECT_EQ(c.branch.port, 53541);
  EXPECT_EQ(GUIDToString(c.branch.server_id), "{BBBBBBBB-0000-4333-8444-555555555555}");
  EXPECT_TRUE(c.branch.id.IsNull()) << "the default child ID";
  EXPECT_FALSE(c.gateway_user) << "no keys folder: the built-in gateway user is unknown";
  EXPECT_EQ(c.event_rights.Users(), std::set<std::string>{"bob"});

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[site]\nid = 12\n", ":2: site id is not a braced GUID"},
      {"[site]\ncolour = red\n", ":2: unknown key \"colour\" in [site]"},
      {"[site]\nrecording_size = 641x360\n", ":2: recording_size is WIDTHxHEIGHT, even"},
      {"[site]\nrecording_size = 64x16\n", ":2: recording_size is at least 128x32"},
      {"[gateway]\nport = 1\n", ":2: unknown section [gateway]"},
      {"[users]\nthis line has no equals sign\n", ":2: not an INI line"},
      {"[user_ids]\ncarol = {11111111-2222-4333-8444-555555555555}\n", "names an unknown user: carol"},
      {"[users]\nbob = b\n[denied_cameras]\nbob = {CA3E0000-0000-4000-8000-000000000001} 12\n",
       ":4: a denied camera is not a braced GUID: 12"},
      {"[denied_cameras]\ncarol = {CA3E0000-0000-4000-8000-000000000001}\n", "names an unknown user: carol"},
      {"[branch]\nserver = 10.0.0.9\n", ":2: branch server is HOST:PORT"},
      {"[branch]\nserver = 10.0.0.9:0\n", ":2: branch server port must be 1 to 65535"},
      {"[branch]\nserver = 10.0.0.9:53541\n", "[branch] server needs its server_id"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    const std::string path = dir.Write("bad.ini", k.text);
    // The message matters as well as the throw, so the exception is caught and read here. One of a
    // type outside std::runtime_error passes this handler and fails the test.
    try {
      LoadSiteConfig(path);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(k.error), std::string::npos) << e.what();
    }
  }
  // A missing file is an error too; the loader does not fall back to defaults.
  EXPECT_THROW(LoadSiteConfig(dir.Path() + "/missing.ini"), std::runtime_error);
}

TEST(FixtureStoreTest, KeysComeFromFileNamesAndEachLookUpIsACopy) {
  TempDir dir;
  // The key is the file name without ".txt"; ".error" before it is cut off as well and marks the
  // answer as a refusal. So "Camera.Get.txt" keeps its inner dot and is found as "Camera.Get",
  // while "Denied.error.txt" is found as "Denied". The .md file is passed over, which leaves three
  // fixtures.
  dir.Write("GetThing.txt", "Integer \"N\" = 1\n");
  dir.Write("Camera.Get.txt", "Text \"T\" = \"x\"\n");
  dir.Write("Denied.error.txt", "Text \"ExceptionClass\" = \"EVqX\"\nText \"ErrorMessage\" = \"no\"\n");
  dir.Write("notes.md", "not a fixture");
  FixtureStore store;
  store.LoadFolder(dir.Path());
  EXPECT_EQ(store.Count(), 3u);

  Fixture f = store.Find("GetThing");
  ASSERT_TRUE(f.document);
  EXPECT_FALSE(f.error);
  // Writes 99 into the copy; the next look-up must still read 1. If look-ups shared one document,
  // a caller that filled in its reply would change the answer to later calls.
  f.document->WriteInteger("N", 99);
  EXPECT_EQ(store.Find("GetThing").document->ReadInteger("N"), 1);
  EXPECT_EQ(store.Find("Camera.Get").document->ReadText("T"), "x");
  EXPECT_TRUE(store.Find("Denied").error);
  // A key that was not loaded gives a fixture with a null document, not an exception, so callers
  // must test the document before using it.
  EXPECT_FALSE(store.Find("notes").document);
  // GetThing is loaded, but a name with a path in front is a different key and finds nothing.
  EXPECT_FALSE(store.Find("../GetThing").document);

  // Joins the valid files in the same folder: one bad fixture fails the whole load, and the
  // message names the file so that it can be found among the others.
  dir.Write("Broken.txt", "Integer \"N\" = \n");
  FixtureStore broken;
  try {
    broken.LoadFolder(dir.Path());
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Broken.txt"), std::string::npos) << e.what();
  }
  EXPECT_THROW(broken.LoadFolder(dir.Path() + "/missing"), std::runtime_error);
}

TEST(SiteDescriptionTest, JoinReplyNamesTheServerAsMasterWithItsAddress) {
  // The two flags differ on purpose: true must arrive as EnableSSL and false as SSLRequired, so a
  // swap would show. No server list is set, so the single server in the reply comes from the
  // identity's own server ID, address and port.
  SiteIdentity site{CreateGUID(), CreateGUID(), "S", "D", "10.0.0.5", 53541, true, false, {}};
  IVqDataPtr info = BuildSiteInfo(site);
  EXPECT_EQ(info->ReadGUID("SiteID"), site.site_id);
  EXPECT_EQ(info->ReadGUID("ServerID"), site.server_id);
  EXPECT_EQ(info->ReadGUID("MasterID"), site.server_id);
  EXPECT_TRUE(info->ReadBoolean("EnableSSL"));
  EXPECT_FALSE(info->ReadBoolean("SSLRequired"));
  IVqDataPtr servers = info->ReadVqData("Servers");
  ASSERT_EQ(servers->GetCount(), 1);
  IVqDataPtr server = servers->ReadVqData(site.server_id);
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->ReadBoolean("Master"));
  EXPECT_EQ(server->ReadText("State"), "ssConnected");
  // Addresses are kept apart from the server records, under the same server ID. GUIDToName gives
  // that key as text; the next test reads the same folder by the GUID itself.
  IVqDataPtr address = info->ReadVqData("ServersNetworkAddress")->ReadVqData(GUIDToName(site.server_id));
  ASSERT_TRUE(address);
  EXPECT_EQ(address->ReadText("IP"), "10.0.0.5");
  EXPECT_EQ(address->ReadInteger("TCPPort"), 53541);
}

TEST(SiteDescriptionTest, EveryServerOfASiteIsListedWithItsAddressesAndTheFirstIsMaster) {
  SiteIdentity site{CreateGUID(), CreateGUID(), "S", "D", "10.0.0.5", 53541, false, false, {}};
  const TGUID second = CreateGUID();
  // The final flag tells whether the server is connected: the second entry has false and is
  // reported as ssDisconnected. Only the second has an outside address and port, which differ from
  // its own, 60000 against 53542, so the reply cannot pass with one in place of the other.
  site.servers = {{site.server_id, "one", "10.0.0.5", 53541, "", 0, true},
                  {second, "two", "10.0.0.6", 53542, "203.0.113.6", 60000, false}};
  IVqDataPtr info = BuildSiteInfo(site);
  EXPECT_EQ(info->ReadVqData("Servers")->GetCount(), 2);
  EXPECT_EQ(info->ReadVqData("Servers")->ReadVqData(second)->ReadText("State"), "ssDisconnected");
  EXPECT_FALSE(info->ReadVqData("Servers")->ReadVqData(second)->ReadBoolean("Master"));
  IVqDataPtr address = info->ReadVqData("ServersNetworkAddress")->ReadVqData(second);
  EXPECT_EQ(address->ReadText("ExternalIP"), "203.0.113.6");
  EXPECT_EQ(address->ReadInteger("ExternalTCPPort"), 60000);

  IVqDataPtr tree = BuildDomainTree(site);
  EXPECT_EQ(tree->ReadVqData("Servers")->GetCount(), 2);
  // The child site's key is derived from the parent's ID, so the test can find it without being
  // told. The child is listed even when it has no servers.
  IVqDataPtr child = tree->ReadVqData("Sites")->ReadVqData(ChildSiteID(site.site_id));
  EXPECT_EQ(child->ReadGUID("ParentID"), site.site_id);
  EXPECT_EQ(child->ReadVqData("Servers")->GetCount(), 0);

  // A branch server: the child lists it as its master, at its address.
  const TGUID branch_server = CreateGUID();
  // The tree is built anew because the one above was made before the branch server was set. In the
  // tree the address stands in the server's record itself, not in a separate folder as in the site
  // info.
  site.branch_server = SiteServerEntry{branch_server, "branch", "10.0.0.9", 53543, "", 0, true};
  child = BuildDomainTree(site)->ReadVqData("Sites")->ReadVqData(ChildSiteID(site.site_id));
  ASSERT_EQ(child->ReadVqData("Servers")->GetCount(), 1);
  IVqDataPtr record = child->ReadVqData("Servers")->ReadVqData(branch_server);
  EXPECT_TRUE(record->ReadBoolean("Master"));
  EXPECT_EQ(record->ReadText("State"), "ssConnected");
  EXPECT_EQ(record->ReadText("IP"), "10.0.0.9");
  EXPECT_EQ(record->ReadInteger("TCPPort"), 53543);
}

TEST(SiteOptionsTest, ParsesLevelsPortsAndRefusesTheRest) {
  // Port 0 is accepted here, unlike in the configuration's branch server, where ports begin at 1.
  SiteCommandLine cl = ParseSiteCommandLine({"--port", "0", "--tls", "prefer", "--ca", "a", "--cert", "b", "--key",
                                             "c", "--fixtures", "f", "--port-file", "p", "--servers", "3",
                                             "--control", "--request-log", "r"});
  EXPECT_EQ(cl.servers, 3);
  EXPECT_TRUE(cl.allow_control);
  EXPECT_EQ(cl.request_log, "r");
  // Zero means that the option was not given. "--servers 0" is refused below, so the two cannot be
  // confused.
  EXPECT_EQ(ParseSiteCommandLine({}).servers, 0) << "the configuration's count";
  EXPECT_EQ(cl.server.port, 0);
  EXPECT_EQ(cl.server.tls_level, csPreferSSL);
  // The CA, the certificate and the key are all given above, which makes the TLS files complete.
  EXPECT_TRUE(cl.server.tls.Complete());
  EXPECT_EQ(cl.fixtures_dir, "f");
  EXPECT_EQ(ParseSiteCommandLine({}).server.port, 53540);
  EXPECT_EQ(ParseSiteCommandLine({}).server.tls_level, csAvoidSSL);
  // Values just outside the limits (65536 for the port, 0 and 65 for the servers), a number with
  // text after it, an option without its value and words that are not known. Each must throw
  // std::invalid_argument, not be cut to the nearest valid value.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--port", "65536"}, {"--port", "-1"}, {"--port", "12x"}, {"--port"}, {"--tls", "maybe"}, {"--colour"},
           {"--servers", "0"}, {"--servers", "65"}, {"--servers", "two"}}) {
    EXPECT_THROW(ParseSiteCommandLine(bad), std::invalid_argument) << bad[0];
  }
}

}  // namespace
}  // namespace vq::tools

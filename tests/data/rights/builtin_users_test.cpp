/*
 * Exercises the built-in gateway account: where its password and token are read from, which rights
 * it holds and how it is looked up by ID or login name. The keys folder is process-wide state, so
 * the fixture points it at a temporary directory before BuiltInGatewayUser is called. Further
 * tests replace the setting file, hand it over through an environment variable or leave out a
 * required entry. The last one saves and loads login documents and checks the random users made
 * when a document is empty.
 */
#include "data/rights/builtin_users.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "../crypto/crypto_test_util.h"
#include "data/crypto/crypto_errors.h"
#include "data/crypto/vq_keys.h"
#include "data/vq_data.h"

namespace vq {
namespace {

using namespace testing_crypto;

// TearDown runs before dir_ is destroyed and redirects the global folder to a path that is not
// created here, so later code does not go on using this test's keys.
class BuiltInUsersTest : public ::testing::Test {
 protected:
  void SetUp() override { SetKeysFolder(dir_.path()); }
  void TearDown() override { SetKeysFolder(dir_.file("gone")); }
  TempDir dir_;
};

TEST_F(BuiltInUsersTest, GatewayUserComesFromTheSharedSettingFile) {
  // The folder starts empty, so this call has to create the setting file as well as return the
  // user. The file is read back below to show that the returned password is the stored one.
  const TVqBuiltInCommunicationUser user = BuiltInGatewayUser();
  EXPECT_EQ(GUIDToString(user.FUserID), "{10000000-1000-1000-1000-200000000000}");
  EXPECT_EQ(user.FLoginName, "\\\\{10000000-1000-1000-1000-200000000000}");
  // Two backslashes plus a braced GUID of 38 characters make 40.
  EXPECT_EQ(user.FLoginName.size(), 40u);
  EXPECT_EQ(user.GetFriendlyLoginName(), "CorvaneGateway");
  EXPECT_EQ(user.FPassword.size(), 40u);
  EXPECT_EQ(user.FToken.size(), 19u);
  for (char c : user.FToken) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c)));
  const std::vector<uint8_t> file = ReadFile(dir_.file("builtin-gateway-user"));
  const std::string text(file.begin(), file.end());
  EXPECT_NE(text.find("Password=" + user.FPassword + "\n"), std::string::npos);

  // Another installation that shares the file (the site in tests) sees the same values.
  TempDir site;
  // This copy ends its lines with CRLF, while the check above finds a bare line feed after the
  // password. The reader has to drop the carriage return, or it would become part of the password
  // and token.
  WriteFile(site.file("builtin-gateway-user"), Bytes("Password=" + user.FPassword + "\r\nToken=" + user.FToken + "\r\n"));
  SetKeysFolder(site.path());
  EXPECT_EQ(BuiltInGatewayUser(), user);
  // The token is compared separately, so a difference in it shows up whether or not the equality
  // operator looks at it.
  EXPECT_EQ(BuiltInGatewayUser().FToken, user.FToken);

  auto with_text = user.GetPasswordWithText();
  EXPECT_EQ(with_text.Hash, user.FPassword);
  EXPECT_TRUE(with_text.PlainText.empty());
  EXPECT_EQ(with_text.Token, user.FToken);
}

// Under systemd the unit hands the site's file over as a credential: that one is read, and
// nothing is made in the keys folder.
TEST_F(BuiltInUsersTest, AFileHandedAsACredentialIsTheOneRead) {
  TempDir credentials;
  WriteFile(credentials.file("builtin-gateway-user"), Bytes("Password=handed-over-password\nToken=Handed\n"));
  ::setenv("CREDENTIALS_DIRECTORY", credentials.path().c_str(), 1);
  // The user is fetched while the variable is set, and the variable is cleared before the checks,
  // so a failing check does not leave it behind for later tests.
  const TVqBuiltInCommunicationUser user = BuiltInGatewayUser();
  ::unsetenv("CREDENTIALS_DIRECTORY");
  EXPECT_EQ(user.FPassword, "handed-over-password");
  EXPECT_EQ(user.FToken, "Handed");
  // An empty result stands for a file that was not created: the credential must be used without
  // generating a second password in the keys folder.
  EXPECT_TRUE(ReadFile(dir_.file("builtin-gateway-user")).empty());
}

TEST_F(BuiltInUsersTest, MalformedSettingFileIsAnError) {
  // The token alone is not enough. A file without a password must raise an error and not be filled
  // in with a new password, which would no longer match other installations sharing the file.
  WriteFile(dir_.file("builtin-gateway-user"), Bytes("Token=abc\n"));
  EXPECT_THROW(BuiltInGatewayUser(), ECryptException);
}

TEST_F(BuiltInUsersTest, RightsOfTheGatewayUser) {
  const TGUID gw = BuiltInGatewayUserID();
  EXPECT_TRUE(TVqBuiltInCommunicationUsers::CheckRight(gw, "AllAccess/CameraMgr/View/Detectors/Config"));
  EXPECT_TRUE(TVqBuiltInCommunicationUsers::CheckRight(gw, "AllAccess/Security/RTSPUsers/*"));
  EXPECT_TRUE(TVqBuiltInCommunicationUsers::CheckRight(gw, "AllAccess/SiteMgr/Client/MultiLogin"));
  EXPECT_FALSE(TVqBuiltInCommunicationUsers::CheckRight(gw, "AllAccess/SiteMgr"));
  EXPECT_FALSE(TVqBuiltInCommunicationUsers::CheckRight(gw, "AllAccess/Security/RTSPUsers/Edit"));
  const TGUID other = CreateGUID();
  EXPECT_FALSE(TVqBuiltInCommunicationUsers::CheckRight(other, "AllAccess/CameraMgr/View"));
  EXPECT_FALSE(TVqBuiltInCommunicationUsers::UserExists(other));
  EXPECT_EQ(BuiltInGatewayUserRights().size(), 8u);
}

TEST_F(BuiltInUsersTest, Lookups) {
  // Only the full login name with its two leading backslashes is accepted; the friendly name, the
  // bare GUID and an empty string all fail, and the output ID is still null afterwards.
  TGUID id{};
  EXPECT_TRUE(TVqBuiltInCommunicationUsers::GetUserIDByLoginName("\\\\{10000000-1000-1000-1000-200000000000}", id));
  EXPECT_EQ(id, BuiltInGatewayUserID());
  TGUID untouched{};
  EXPECT_FALSE(TVqBuiltInCommunicationUsers::GetUserIDByLoginName("CorvaneGateway", untouched));
  EXPECT_FALSE(TVqBuiltInCommunicationUsers::GetUserIDByLoginName("{10000000-1000-1000-1000-200000000000}", untouched));
  EXPECT_FALSE(TVqBuiltInCommunicationUsers::GetUserIDByLoginName("", untouched));
  EXPECT_TRUE(untouched.IsNull());

  // Starting from stale values shows that a failed lookup clears its outputs, so a caller that
  // ignores the result does not keep the previous user's password or token.
  std::string name = "stale", password = "stale", token = "stale";
  EXPECT_TRUE(TVqBuiltInCommunicationUsers::GetFriendlyLoginName(BuiltInGatewayUserID(), name));
  EXPECT_EQ(name, "CorvaneGateway");
  EXPECT_TRUE(TVqBuiltInCommunicationUsers::GetLoginName(BuiltInGatewayUserID(), name));
  EXPECT_EQ(name, "\\\\{10000000-1000-1000-1000-200000000000}");
  EXPECT_TRUE(TVqBuiltInCommunicationUsers::GetPasswordByUserID(BuiltInGatewayUserID(), password, token));
  EXPECT_EQ(password, BuiltInGatewayUser().FPassword);
  EXPECT_FALSE(TVqBuiltInCommunicationUsers::GetPasswordByUserID(CreateGUID(), password, token));
  EXPECT_TRUE(password.empty());
  EXPECT_TRUE(token.empty());
  EXPECT_FALSE(TVqBuiltInCommunicationUsers::GetLoginName(CreateGUID(), name));
  EXPECT_TRUE(name.empty());
}

TEST_F(BuiltInUsersTest, LoginDocumentsAndRandomUsers) {
  auto user = TVqBuiltInCommunicationUser::Create(CreateGUID(), "pw", "", "");
  // An empty token is left out of the document, which gives two entries; setting it to Tok adds
  // the third.
  EXPECT_EQ(user.SaveToVqData()->GetCount(), 2);
  user.FToken = "Tok";
  IVqDataPtr doc = user.SaveToVqData();
  EXPECT_EQ(doc->GetCount(), 3);
  TVqBuiltInCommunicationUser loaded;
  loaded.LoadFromVqData(doc);
  EXPECT_EQ(loaded, user);
  EXPECT_EQ(loaded.FToken, "Tok");
  EXPECT_TRUE(loaded.FFriendlyLoginName.empty());

  IVqDataPtr empty = CreateVqData();
  // Loading an empty document generates a user instead of failing. Two loads must differ in both
  // ID and password, so neither may come from a fixed default. The password length varies, hence
  // the range of 60 to 67.
  TVqBuiltInCommunicationUser a, b;
  a.LoadFromVqData(empty);
  b.LoadFromVqData(empty);
  EXPECT_GE(a.FPassword.size(), 60u);
  EXPECT_LE(a.FPassword.size(), 67u);
  EXPECT_NE(a.FUserID, b.FUserID);
  EXPECT_NE(a.FPassword, b.FPassword);
  TVqBuiltInCommunicationUser fresh;
  fresh.GenerateBrandNewUser();
  EXPECT_FALSE(fresh.FUserID.IsNull());
  EXPECT_TRUE(fresh.FToken.empty());
  EXPECT_GE(fresh.FPassword.size(), 60u);
}

}  // namespace
}  // namespace vq

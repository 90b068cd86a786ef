/*
 * Pins the message and right catalogue and the functions that look up, format, replace and
 * register its entries. InitMessages fills process-wide tables through the register callbacks and
 * FinalizeMessages empties them, so tests must pair the two calls and start from a known state.
 * Lookups of unknown codes fail softly with a substitute text or false, while registering a taken
 * code or registering without tables throws. Texts set at run time, such as licence plate group
 * names, share the tables with the built-in ones but are not treated as format strings.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data/messages/alarm_names.h"
#include "data/messages/catalogue_tables.h"
#include "data/messages/messages_handler.h"
#include "data/messages/messages_register.h"
#include "support/log_capture.h"

namespace vq {
namespace {

using testing::LogCapture;

// Gives each test freshly filled tables. Finalizing comes first because a second InitMessages
// throws if an earlier test left the tables filled.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FinalizeMessages();
    InitMessages();
  }
  void TearDown() override { FinalizeMessages(); }
};

// Uses no fixture because it needs the state before InitMessages.
TEST(CatalogueBeforeInitTest, EverythingIsUnknownAndRegistrationRefused) {
  FinalizeMessages();
  // Unknown codes are shown as eight hex digits with leading zeros.
  EXPECT_EQ(GetMessage(0xF0001), "[Unknown message (000F0001)]");
  // The text starts non-empty so that the check below proves a failed lookup clears it.
  std::string text = "x";
  EXPECT_FALSE(GetMessage(0xF0001, text));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(IsMessageCodeValid(0xF0001));
  EXPECT_FALSE(SetMessage(0xF0001, "new"));
  std::string name, description;
  EXPECT_FALSE(GetRightNameAndDescription("AllAccess", name, description));
  // Lookups and SetMessage report missing tables by returning false, but registration throws,
  // since an entry lost here would otherwise go unnoticed.
  EXPECT_THROW(DoRegisterMessage(1, "t"), EVqMessages);
  try {
    DoRegisterRight("AllAccess", "n", "d");
    FAIL();
  } catch (const EVqMessages& e) {
    EXPECT_EQ(e.Message(), "RightNames not initialized.");
    // Code 0 marks an error raised with plain text rather than with a catalogue entry.
    EXPECT_EQ(e.MessageCode(), 0);
  }
}

TEST_F(CatalogueTest, CountsArePinned) {
  // Pinned by hand from the tables, so a row lost or doubled in transcription shows here.
  EXPECT_EQ(GetMessageCount(), 753u);
  EXPECT_EQ(kCatalogueMessageCount, 753u);
  EXPECT_EQ(GetRightCount(), 168u);
  // Units without messages are listed with 0, because the number of units must match and at()
  // throws for a name that is not in the map. The counts add up to the 753 above, so a new message
  // means changing both.
  const std::map<std::string, size_t> codes_per_unit = {
      {"VqBaseMessages", 10},          {"VqCommonMessages", 10},
      {"VqExceptionHandlerMessages", 2}, {"VqComponentManagerMessages", 1},
      {"VqEventLogMessages", 0},       {"VqSiteMessages", 65},
      {"VqSecurityMessages", 26},      {"VqConfigStorageMessages", 2},
      {"VqMultiIOMessages", 2},        {"VqSecurityManagerMessages", 12},
      {"VqDomainMessages", 28},        {"VqDiskManagerMessages", 3},
      {"VqDeviceManagerMessages", 52}, {"VqCameraManagerMessages", 16},
      {"VqAudioManagerMessages", 3},   {"VqCommunicationMessages", 13},
      {"VqAlarmMessages", 350},        {"VqDeviceGroupManagerMessages", 9},
      {"VqStorageManagerMessages", 38}, {"VqStorageFileMessages", 2},
      {"VqPlaybackMessages", 11},      {"VqLoadBalanceMessages", 0},
      {"VqLPRMessages", 0},            {"VqEventQueryMessages", 0},
      {"VqVideoMonitoringMessages", 4}, {"VqTCPEventReceiverMessages", 1},
      {"VqFileRepositoryMessages", 6}, {"VqExternalAlarmSystemMessages", 8},
      {"VqExternalAlarmEventMessages", 79},
  };
  ASSERT_EQ(kCatalogueMessageUnitCount, codes_per_unit.size());
  for (size_t u = 0; u < kCatalogueMessageUnitCount; ++u) {
    const CatalogueMessageUnit& unit = kCatalogueMessageUnits[u];
    size_t codes = 0;
    // A row can cover a run of codes with both ends included, hence the + 1: a row from 0x102801
    // to 0x10281E would count 0x1D + 1 = 30 codes.
    for (size_t r = 0; r < unit.row_count; ++r) codes += unit.rows[r].last_code - unit.rows[r].code + 1;
    EXPECT_EQ(codes, codes_per_unit.at(unit.name)) << unit.name;
    // Every code carries its unit's module number.
    for (size_t r = 0; r < unit.row_count; ++r) {
      EXPECT_EQ(MessageCodeModule(unit.rows[r].code), unit.module) << unit.name;
    }
  }
  // Registration keeps the unit order: the first entry is the base unit's, the last the
  // alarm-center events'.
  TMessageCode code;
  std::string text;
  ASSERT_TRUE(GetMessageAt(0, code, text));
  EXPECT_EQ(code, 100);
  // Positions start at 0, so 752 is the last of 753 entries and 753 is already out of range.
  ASSERT_TRUE(GetMessageAt(752, code, text));
  EXPECT_EQ(code, 0x1E0177);
  EXPECT_EQ(text, "Shunt Off");
  EXPECT_FALSE(GetMessageAt(753, code, text));
}

TEST_F(CatalogueTest, SampleRowsOfEveryUnit) {
  // Texts are compared in full, with line breaks and original spelling, so correcting a typo in
  // the tables also means changing it here. Some samples sit at the end of a numbered run:
  // 0x10281E is 0x102800 + 30 and reads Group 30.
  const std::pair<TMessageCode, const char*> rows[] = {
      {100, "Starting server %s"},
      {300, "Corvane Error Reporter process is not running."},
      {0x10003, "The specified directory already added (%s)."},
      {0x20001, "An internal failure has occured (Dump file name: %s)."},
      {0x30001, "Cannot synchronize, component not available (%s)."},
      {0x5002A, "Reconnection pending (%s). Attempt to reconnect in %d seconds."},
      {0x50070, "Server number limit reached (%d)"},
      {0x6001A,
       "User authentication failed.\r\n\r\nWARNING! LDAP authentication method is selected for this user and "
       "LDAP does not work with passwords\r\nstored in an old-type format set by the previous versions of "
       "Corvane Client.\r\nPlease re-enter your password in Corvane Client to ensure it is stored in the new "
       "password-storage format."},
      {0x70002, "Unable to open local configuration file (%s)."},
      {0x90002, "%s initialization failed on %s"},
      {0xA000D, "User changed password"},
      {0xB001A, "Processing domain synchronization."},
      {0xC0003, "Cannot connect network folder: %s"},
      {0xD0007,
       "The specified network address is invalid.\r\nIP address:  %s\r\nSubnet mask: %s\r\nGateway:     %s"},
      {0xD0032, "Camera channel enabled: %s"},
      {0xE000A, "Rename PTZ preset. Camera: %s, preset: %s, renamed to: %s."},
      {0x1B0003, "AudioSource configuration has been changed: %s"},
      {0xF0001, "Operation is timed out."},
      {0xF0003, "Connection has already established.\r\nYou cannot connect to a host already connected."},
      {0x100002, "Cannot delete partition (%s).\r\nAssigned to the following detectors: %s."},
      {0x10281E, "Group 30"},
      {0x102150, "Event 0"},
      {0x10219F, "Event 31"},
      {0x10221F, "Event 31 restored"},
      {0x1022C3, "Thermometry pre-alarm"},
      {0x110009, "Storage mode previously changed by an action has been restored. Group: %s, action: %s"},
      {0x12000B,
       "Lagged event error. Cannot store event because its timestamp is older than the last one being already "
       "stored. This is caused by improper I-frame distance, network overloading or an unexpected high delay "
       "during video processing."},
      {0x12002B, "Storage buffer failure. Cannot read from folder: %s"},
      {0x130002, "Storage file is damaged: %s"},
      {0x14000B, "User exported a video stream from playback. Video time: %s, cameras: %s"},
      {0x180004, "User exported a video stream in live mode. Video time: %s, cameras: %s"},
      {0x1A0001, "Source already exists \"%s\""},
      {0x1C0003, "File is too large. Large files are not supported by file repository."},
      {0x1D0002, "Connection to Alarm Center failed.\r\n%s"},
      {0x1E00E9, "Fault/Alarm overrided"},
  };
  for (const auto& [code, expected] : rows) {
    std::string text;
    EXPECT_TRUE(GetMessage(code, text)) << std::hex << code;
    EXPECT_EQ(text, expected) << std::hex << code;
  }
  // Gaps and modules without messages are not registered.
  for (TMessageCode code : {0x50013, 0x40001, 0xF0004, 0x1E0003, 0x102800, 0x10281F, 0}) {
    EXPECT_FALSE(IsMessageCodeValid(code)) << std::hex << code;
  }
}

TEST_F(CatalogueTest, FormattedMessages) {
  // Arguments fill the placeholders in order, here a text for %s and a number for %d.
  EXPECT_EQ(GetFormattedMessage(0xF0006, MessageArgs("srv", 53540)), "Connection failed to host srv:53540.");
  EXPECT_EQ(GetFormattedMessage(0x5002A, MessageArgs("srv1", 30)),
            "Reconnection pending (srv1). Attempt to reconnect in 30 seconds.");
  EXPECT_EQ(GetFormattedMessage(0x1D0002, MessageArgs("no route")),
            "Connection to Alarm Center failed.\r\nno route");
  EXPECT_EQ(GetFormattedMessage(0x6000D, MessageArgs("AllAccess/CameraMgr/PTZ")),
            "No right for this action. Right needed: AllAccess/CameraMgr/PTZ");
  // Surplus arguments are ignored, unlike missing ones, which count as a mismatch.
  EXPECT_EQ(GetFormattedMessage(0xF0001, MessageArgs("surplus")), "Operation is timed out.");
  // An unknown code gives the unknown-code text whatever the arguments.
  EXPECT_EQ(GetFormattedMessage(0x7FFF1234, MessageArgs("a", 1)), "[Unknown message (7FFF1234)]");
  // The code is signed but printed as its 32-bit pattern, so -1 becomes FFFFFFFF.
  EXPECT_EQ(GetFormattedMessage(-1, {}), "[Unknown message (FFFFFFFF)]");
}

// A formatting error must not hide the message being reported: the caller still gets the catalogue
// text with its placeholders, and the reason goes to the log.
TEST_F(CatalogueTest, ArgumentMismatchGivesTheUnformattedTextAndOneLogLine) {
  LogCapture log;
  EXPECT_EQ(GetFormattedMessage(0xF0006, MessageArgs("srv")), "Connection failed to host %s:%d.");
  // The right number of arguments is not enough; each must also suit its placeholder, and here the
  // two are swapped.
  EXPECT_EQ(GetFormattedMessage(0xF0006, MessageArgs(53540, "srv")), "Connection failed to host %s:%d.");
  // Pointer and object arguments suit neither %s nor %d. Their values are made-up addresses, so
  // following one would most likely crash the test.
  EXPECT_EQ(GetFormattedMessage(0x5002A, {TMessageArg::Raw(TMessageArgKind::vtPointer, 0xdead, 0, {}),
                                           TMessageArg::Raw(TMessageArgKind::vtObject, 0xbeef, 0, {})}),
            "Reconnection pending (%s). Attempt to reconnect in %d seconds.");
  const std::vector<std::string> lines = log.Take();
  // Each of the three failed calls logs exactly one line.
  ASSERT_EQ(lines.size(), 3u);
  // The log gives the code in decimal: 0xF0006 is 15 * 65536 + 6 = 983046. Only the start of the
  // line is compared, so the wording after the error class may change.
  EXPECT_NE(lines[0].find("Error in GetFormattedMessage[983046](Connection failed to host %s:%d.): EConvertError: "),
            std::string::npos)
      << lines[0];
}

TEST_F(CatalogueTest, SetMessageReplacesInPlaceAndNeverAdds) {
  // Replacing needs an existing entry; an unregistered code is refused and the count stays the
  // same.
  EXPECT_FALSE(SetMessage(0x40001, "new"));
  EXPECT_FALSE(IsMessageCodeValid(0x40001));
  EXPECT_EQ(GetMessageCount(), 753u);

  TMessageCode code_before;
  std::string text;
  // Finds the entry's position before the change, so that the same position can be read
  // afterwards. Removing and appending the entry would keep the count but move it, and that shows
  // here.
  size_t position = 0;
  while (GetMessageAt(position, code_before, text) && code_before != 0x102801) ++position;
  ASSERT_TRUE(SetMessage(0x102801, "Trucks license plate found"));
  EXPECT_EQ(GetMessage(0x102801), "Trucks license plate found");
  TMessageCode code_after;
  ASSERT_TRUE(GetMessageAt(position, code_after, text));
  EXPECT_EQ(code_after, 0x102801);
  EXPECT_EQ(text, "Trucks license plate found");
}

TEST_F(CatalogueTest, PlateGroupNamesFromTheSiteAreNeverFormats) {
  // The group number is added to 0x102800, so group 2 changes 0x102802 and leaves its neighbours
  // alone. The given name is followed by a fixed ending.
  ASSERT_TRUE(SetLPRGroupMessage(2, "VIP"));
  EXPECT_EQ(GetFormattedMessage(0x102802, {}), "VIP license plate found");
  EXPECT_EQ(GetMessage(0x102801), "Group 1");
  // A hostile name: it must read back as itself, with or without arguments, and never consume
  // or dereference one.
  ASSERT_TRUE(SetLPRGroupMessage(3, "%s%s%n%x 100%"));
  EXPECT_EQ(GetFormattedMessage(0x102803, {}), "%s%s%n%x 100% license plate found");
  // Passing arguments makes no difference: the name's %s and %n stay literal, where an ordinary
  // catalogue text would have its placeholders filled.
  EXPECT_EQ(GetFormattedMessage(0x102803, MessageArgs(1, "a")), "%s%s%n%x 100% license plate found");
  // Groups run from 1 to 30, so 0 and 31 are refused. An empty name is refused too and leaves the
  // earlier text in place.
  EXPECT_FALSE(SetLPRGroupMessage(0, "x"));
  EXPECT_FALSE(SetLPRGroupMessage(31, "x"));
  EXPECT_FALSE(SetLPRGroupMessage(4, ""));
  EXPECT_EQ(GetMessage(0x102804), "Group 4");
}

// Four readers look up one text while this thread replaces it 2000 times. A data race may not show
// in the assertions alone, so the test tells more when run under a thread sanitizer.
TEST_F(CatalogueTest, LookupsRunWhileTextsAreReplaced) {
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        const std::string text = GetFormattedMessage(0x102805, {});
        // Three texts are possible: the registered one before the first replacement, then either
        // name. Anything else would be a half-replaced text. A failed ASSERT here leaves only the
        // lambda, so it ends this reader and not the test.
        ASSERT_TRUE(text == "Group 5" || text == "North license plate found" || text == "South license plate found")
            << text;
        ASSERT_TRUE(IsMessageCodeValid(0xF0001));
      }
    });
  }
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(SetLPRGroupMessage(5, i % 2 ? "North" : "South"));
  for (auto& r : readers) r.join();
}

// A repeated init throws at the very first entry, code 100, before anything is added. The counts
// and a sample text confirm that the failure did not empty the tables either.
TEST_F(CatalogueTest, SecondInitFailsAtTheFirstEntryAndKeepsTheTables) {
  try {
    InitMessages();
    FAIL() << "second InitMessages must fail";
  } catch (const EVqMessages& e) {
    EXPECT_EQ(e.Message(), "Message code already exists (100: Starting server %s).");
  }
  EXPECT_EQ(GetMessageCount(), 753u);
  EXPECT_EQ(GetRightCount(), 168u);
  EXPECT_EQ(GetMessage(0xF0001), "Operation is timed out.");
}

TEST_F(CatalogueTest, DuplicateRegistrationsAreRefused) {
  try {
    DoRegisterMessage(0xF0001, "Other");
    FAIL();
  } catch (const EVqMessages& e) {
    // The code appears in decimal, 0xF0001 being 983041, followed by the refused text rather than
    // the registered one.
    EXPECT_EQ(e.Message(), "Message code already exists (983041: Other).");
  }
  EXPECT_EQ(GetMessage(0xF0001), "Operation is timed out.");
  try {
    DoRegisterRight("AllAccess", "Other name", "Other description");
    FAIL();
  } catch (const EVqMessages& e) {
    // The error quotes the display name from the refused call, not the id that collided.
    EXPECT_EQ(e.Message(), "RightName already registered: Other name");
  }
  // Event-log texts share the code space.
  EXPECT_THROW(DoRegisterEventLog(0, 100, "x"), EVqMessages);
  DoRegisterEventLog(0, 0x7F0001, "Event-log text");
  EXPECT_EQ(GetMessage(0x7F0001), "Event-log text");
}

TEST_F(CatalogueTest, RightsByIdAreCaseSensitive) {
  std::string name, description;
  EXPECT_TRUE(GetRightNameAndDescription("AllAccess", name, description));
  EXPECT_EQ(name, "Full access");
  EXPECT_EQ(description, "Permission for all rights");
  // The outputs still hold the values from the successful lookup, so the checks below show that a
  // failed one clears them.
  EXPECT_FALSE(GetRightNameAndDescription("allaccess", name, description));
  EXPECT_EQ(name, "");
  EXPECT_EQ(description, "");
}

// Tests the register layer without the catalogue tables behind it. Each registering function needs
// its callback set and throws otherwise, instead of dropping entries.
TEST(CatalogueRegisterTest, EmptyRegisterIsRefused) {
  FinalizeMessages();
  SetMessageRegister(nullptr, nullptr, nullptr);
  EXPECT_THROW(RegisterAllMessages(), EVqMessageRegister);
  EXPECT_THROW(RegisterAllRights(), EVqMessageRegister);
  EXPECT_THROW(RegisterAllEventLogMessages(), EVqMessageRegister);
  EXPECT_THROW(RegisterMessage(1, "x"), EVqMessageRegister);
  // Any register sees every unit's entries in order.
  std::vector<TMessageCode> codes;
  std::vector<std::string> rights;
  // These callbacks collect entries in local vectors in place of the real tables. Event-log
  // entries are accepted and ignored.
  SetMessageRegister([&](TMessageCode c, const std::string&) { codes.push_back(c); },
                     [&](const std::string& id, const std::string&, const std::string&) { rights.push_back(id); },
                     [](int, TMessageCode, const std::string&) {});
  RegisterAllMessages();
  RegisterAllRights();
  RegisterAllEventLogMessages();
  EXPECT_EQ(codes.size(), 753u);
  // A set drops duplicates, so an equal size proves that no code is registered twice.
  EXPECT_EQ(std::set<TMessageCode>(codes.begin(), codes.end()).size(), 753u);
  EXPECT_EQ(rights.size(), 168u);
  // The callbacks refer to this test's local vectors and must be removed before those go out of
  // scope.
  SetMessageRegister(nullptr, nullptr, nullptr);
}

// Values outside the known range get the same name as the unidentified or colourless case, so
// callers need no range check of their own.
TEST(AlarmNamesTest, GenderAndColourNames) {
  EXPECT_EQ(GetGenderName(HQY_GENDER_UNIDENTIFIED), "Unknown");
  EXPECT_EQ(GetGenderName(HQY_GENDER_MALE), "Male");
  EXPECT_EQ(GetGenderName(HQY_GENDER_FEMALE), "Female");
  EXPECT_EQ(GetGenderName(-7), "Unknown");
  const char* colours[] = {"No color", "Black", "White", "Red", "Green", "Blue", "Yellow"};
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(GetLPRColorName(i), colours[i]);
  EXPECT_EQ(GetLPRColorName(7), "No color");
  EXPECT_EQ(GetLPRColorName(-1), "No color");
}

}  // namespace
}  // namespace vq

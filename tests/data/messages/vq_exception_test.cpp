/*
 * Checks how exceptions get their text from a message code, the caller's own words and an argument
 * list, and what they keep of each. Local exceptions are built directly, remote ones from a peer's
 * class name and message, and communication errors through their raise functions. The fixture
 * restarts the message catalogue around its tests because the expected texts depend on which codes
 * are registered. A last test, outside the fixture, covers an error that is raised as a plain
 * Exception.
 */
#include "data/messages/vq_exception.h"

#include <gtest/gtest.h>

#include <string>

#include "data/features/stream_common.h"
#include "data/messages/comm_errors.h"
#include "data/messages/messages_handler.h"
#include "support/expect_raise.h"

namespace vq {
namespace {

using testing::Raises;

// The catalogue calls take no handle, so the state they manage is not tied to one test object.
// Finalizing before initializing gives a test the same starting point whatever ran earlier in the
// process.
class VqExceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FinalizeMessages();
    InitMessages();
  }
  void TearDown() override { FinalizeMessages(); }
};

// A registered code decides the text and the caller's words are dropped. With an unregistered code
// the caller's words are used, and if there are none either, a placeholder shows the code as eight
// hex digits, so 0x7F0009 appears as 007F0009.
TEST_F(VqExceptionTest, ConstructorsTakeTheirTextFromTheCatalogue) {
  const VqException plain("Plain text");
  EXPECT_EQ(plain.Message(), "Plain text");
  EXPECT_EQ(plain.MessageCode(), 0);
  EXPECT_TRUE(plain.MessageArgs().empty());

  const VqException coded(0xF0002);
  EXPECT_EQ(coded.Message(), "Not connected.");
  EXPECT_EQ(coded.MessageCode(), 0xF0002);

  const VqException with_args(0xF0006, MessageArgs("h", 1));
  EXPECT_EQ(with_args.Message(), "Connection failed to host h:1.");
  ASSERT_EQ(with_args.MessageArgs().size(), 2u);
  EXPECT_EQ(with_args.MessageArgs()[0].kind, TMessageArgKind::vtUnicodeString);
  EXPECT_EQ(with_args.MessageArgs()[1].kind, TMessageArgKind::vtInteger);

  // Without arguments the catalogue text is not formatted, so its placeholders stay visible
  // instead of the constructor failing on missing values.
  EXPECT_EQ(VqException(0xF0006).Message(), "Connection failed to host %s:%d.");
  EXPECT_EQ(VqException("Ignored", 0xF0001).Message(), "Operation is timed out.");
  EXPECT_EQ(VqException("Own text", 0x7F0009).Message(), "Own text");
  EXPECT_EQ(VqException(0x7F0009).Message(), "[Unknown message (007F0009)]");

  // The program's own text with an unregistered code is formatted with the arguments, or
  // kept as it stands when they do not fit.
  EXPECT_EQ(VqException("Item %s missing", 0x7F0009, MessageArgs("x")).Message(), "Item x missing");
  // The integer 5 does not fit %s, and the formatting error must not escape from the constructor:
  // it would replace the exception that the caller meant to throw.
  EXPECT_EQ(VqException("Item %s missing", 0x7F0009, MessageArgs(5)).Message(), "Item %s missing");
  EXPECT_EQ(VqException("Ignored %s", 0xF0007, MessageArgs("bob")).Message(),
            "Authentication failed with user: bob.");
}

TEST_F(VqExceptionTest, ArgumentsOutliveTheCallersValues) {
  // The string host is destroyed when the lambda returns. The exception therefore has to own the
  // characters of its argument; a kept pointer would dangle by the time the text is read below.
  auto make = [] {
    std::string host = std::string("temporary-") + "host";
    return VqException(0xF0006, MessageArgs(host, 7));
  };
  const VqException e = make();
  EXPECT_EQ(e.GetMessageText(), "Connection failed to host temporary-host:7.");
}

TEST_F(VqExceptionTest, RemoteExceptions) {
  const EVqRemoteException plain("EVqSite", "Invalid request.");
  EXPECT_EQ(plain.Message(), "Remote exception raised (ClassName=EVqSite, Message=Invalid request.).");
  EXPECT_EQ(plain.RemoteClassName(), "EVqSite");
  EXPECT_EQ(plain.RemoteMessage(), "Invalid request.");

  // 0xF000A is registered here, so the local catalogue supplies the wording and the peer
  // contributes only the arguments. Peer words is discarded, and RemoteMessage returns the same
  // text as Message.
  const EVqRemoteVqException known("EVqSiteError", "Peer words", 0xF000A, {TMessageArg::AnsiText("Foo")});
  EXPECT_EQ(known.Message(), "Unknown command (Foo).");
  EXPECT_EQ(known.RemoteMessage(), known.Message());
  EXPECT_EQ(known.MessageCode(), 0xF000A);
  EXPECT_EQ(known.RemoteClassName(), "EVqSiteError");
  EXPECT_EQ(known.ClassName(), std::string("EVqRemoteVqException"));

  // A code this process does not know: the peer's text stands as it is, never a format, even
  // when the peer sent arguments for it.
  const EVqRemoteVqException unknown("EVqX", "Disk 100% full: %s%n%s", 0x7E0001, MessageArgs("a"));
  EXPECT_EQ(unknown.Message(), "Disk 100% full: %s%n%s");
  // The argument holds a bare number in place of a character pointer. It means nothing as an
  // address in this process, so building the text must not dereference it.
  const EVqRemoteVqException hostile("EVqX", "%s%s%s%s%s%s%s%s", 0x7E0001,
                                     {TMessageArg::Raw(TMessageArgKind::vtPChar, 0x41414141, 0, {})});
  EXPECT_EQ(hostile.Message(), "%s%s%s%s%s%s%s%s");
  // A known code with arguments that do not fit: the catalogue text unformatted.
  const EVqRemoteVqException mismatch("EVqX", "ignored", 0xF0006, MessageArgs(1, 2, 3));
  EXPECT_EQ(mismatch.Message(), "Connection failed to host %s:%d.");

  EXPECT_THROW(RaiseVqRemoteException("A", "B"), EVqRemoteException);
  EXPECT_THROW(RaiseVqRemoteVqException("A", "B", 0xF0001, {}), EVqRemoteVqException);
}

TEST_F(VqExceptionTest, CommunicationErrors) {
  struct Case {
    // A plain function pointer lets the table hold the raise functions directly next to lambdas.
    // Only lambdas without captures convert to it, so a row has to spell out its values inside the
    // lambda body.
    void (*raise)();
    TMessageCode code;
    const char* text;
    const char* class_name;
  };
  const Case cases[] = {
      {[] { RaiseVqCommConnectFailed("srv", 53540); }, 0xF0006, "Connection failed to host srv:53540.",
       "EVqCommConnectFailed"},
      // The address overload raises the same as host and port.
      {[] { RaiseVqCommConnectFailed(TVqNetworkAddress("srv", 53540)); }, 0xF0006,
       "Connection failed to host srv:53540.", "EVqCommConnectFailed"},
      {[] { RaiseVqCommConnectFailedWithReason(TVqNetworkAddress("srv", 1), "busy"); }, 0xF000B,
       "Connection failed to host srv:1.\r\nReason: busy", "EVqCommConnectFailedWithReason"},
      {[] {
         // The ID found on the remote host goes first and the expected one second. Both have the
         // same type, so a swap would compile; the distinct endings AA and BB make it show up in
         // the text.
         RaiseVqCommInvalidRemoteHost("h", 2, StringToGUID("{00000000-0000-0000-0000-0000000000AA}"),
                                      StringToGUID("{00000000-0000-0000-0000-0000000000BB}"));
       },
       0xF0008,
       "Connection failed to host h:2.\r\nRemote host has unexpected HostID: "
       "{00000000-0000-0000-0000-0000000000AA}.\r\nThe expected HostID is: "
       "{00000000-0000-0000-0000-0000000000BB}.",
       "EVqCommInvalidRemoteHost"},
      {RaiseVqCommTimeout, 0xF0001, "Operation is timed out.", "EVqCommTimeout"},
      {RaiseVqCommNotConnected, 0xF0002, "Not connected.", "EVqCommNotConnected"},
      {RaiseVqCommAlreadyConnected, 0xF0003,
       "Connection has already established.\r\nYou cannot connect to a host already connected.",
       "EVqCommAlreadyConnected"},
      {RaiseVqCommConnectCancelled, 0xF000C, "Connection cancelled", "EVqCommConnectCancelled"},
      {RaiseVqCommSSLConnectionRequired, 0xF000D, "Secure (SSL) connection required",
       "EVqCommSSLConnectionRequired"},
      {RaiseVqCommSSLCertificateError, 0xF000E, "SSL certificate error", "EVqCommSSLCertificateError"},
      {RaiseVqCommProtocolError, 0xF000F, "Protocol error", "EVqCommProtocolError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Catching by the common base proves that a handler for EVqCommunication receives the errors
    // in this table. The concrete type is then told apart by ClassName, since the reference is to
    // the base.
    EXPECT_TRUE(Raises<EVqCommunication>(c.raise, [&](const EVqCommunication& e) {
      EXPECT_EQ(e.MessageCode(), c.code);
      EXPECT_EQ(e.Message(), c.text);
      EXPECT_EQ(e.ClassName(), std::string(c.class_name));
    }));
  }
  // What the texts are made of travels with them.
  EXPECT_TRUE(Raises<EVqCommConnectFailed>([] { RaiseVqCommConnectFailed(TVqNetworkAddress("srv", 53540)); },
                                           [](const EVqCommConnectFailed& e) {
                                             // The arguments are compared as typed values, so a
                                             // handler can rely on getting the host and port back
                                             // without parsing the message.
                                             EXPECT_EQ(e.MessageArgs(), MessageArgs("srv", 53540));
                                           }));
  // A connect-failure handler catches the failure with a reason too.
  EXPECT_TRUE(Raises<EVqCommConnectFailed>(
      [] { RaiseVqCommConnectFailedWithReason(TVqNetworkAddress("srv", 1), "busy"); },
      [](const EVqCommConnectFailed& e) {
        // The handler receives a base reference, so the reason is reachable only after a downcast.
        // ASSERT_NE leaves just this lambda on failure, which is enough to keep the null pointer
        // from being used on the next line.
        const auto* with_reason = dynamic_cast<const EVqCommConnectFailedWithReason*>(&e);
        ASSERT_NE(with_reason, nullptr);
        EXPECT_EQ(with_reason->Reason(), "busy");
      }));
  EXPECT_TRUE(Raises<EVqCommunication>([] { RaiseVqCommReturnWithoutAnswer("GetCameraList"); },
                                       [](const EVqCommunication& e) {
                                         EXPECT_EQ(e.MessageCode(), 0xF0009);
                                         ASSERT_EQ(e.MessageArgs().size(), 1u);
                                         // The command name travels as an eight-bit string, while
                                         // MessageArgs would have made it vtUnicodeString. Code
                                         // that inspects the kind sees that difference even though
                                         // both format under %s.
                                         EXPECT_EQ(e.MessageArgs()[0].kind, TMessageArgKind::vtAnsiString);
                                       }));
  EXPECT_THROW(RaiseVqCommLoginFailed("bob"), EVqCommLoginFailed);

  // The Create function returns the exception instead of throwing it, with the same catalogue text
  // that the raise function gives.
  const EVqCommNotConnected not_raised = CreateVqCommNotConnectedException();
  EXPECT_EQ(not_raised.Message(), "Not connected.");

  // The phone error number is kept apart from the message code. The code stays 0, so a handler
  // that switches on MessageCode cannot recognise this error and has to use MobileErrorCode.
  const EVqCommMobileConnectError mobile(7);
  EXPECT_EQ(mobile.Message(), "Mobile error code: 7");
  EXPECT_EQ(mobile.MessageCode(), 0);
  EXPECT_EQ(mobile.MobileErrorCode(), 7);
}

TEST(StreamCommonTest, UnknownCommandIsAPlainException) {
  // Handlers are tried in the order written, so the communication type stands before the general
  // one; placed after it, a derived error would be taken by the general handler. The %s in the
  // command has to survive, which shows that the name is not used as a format.
  try {
    RaisePlainUnknownCommand("Foo%s");
    FAIL();
  } catch (const EVqCommunication&) {
    FAIL() << "not a communication error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Unknown Command: Foo%s");
    EXPECT_EQ(e.ClassName(), std::string("Exception"));
  }
  EXPECT_EQ(GetStreamUsageTypeName(suMonitoring), "suMonitoring");
  EXPECT_EQ(GetStreamUsageTypeName(suMonitoringLow), "suMonitoringLow");
  EXPECT_EQ(GetStreamUsageTypeName(suRecording), "suRecording");
}

}  // namespace
}  // namespace vq

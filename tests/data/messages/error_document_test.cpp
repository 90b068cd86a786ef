/*
 * Tests how an exception crosses a link as an error document and what the receiver rebuilds from
 * it. The sender writes class name and text, plus code and arguments when the exception has them;
 * the receiver raises a remote exception type that carries these details rather than the original
 * class. The presence of the code item decides which of two remote types is used. Text from a peer
 * is shown but not formatted, and internal error texts are replaced before they leave.
 */
#include "data/messages/error_document.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "data/messages/comm_errors.h"
#include "data/messages/messages_handler.h"
#include "data/vq_data.h"
#include "support/expect_raise.h"

namespace vq {
namespace {

using testing::Raises;
using testing::RaisesCoded;

// The catalogue must be loaded for these tests, because coded exceptions take their text from it
// on both sides.
class ErrorDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FinalizeMessages();
    InitMessages();
  }
  void TearDown() override { FinalizeMessages(); }

  // Writes the error document for `e`, sends it through its byte form as a link would, and
  // raises what the receiving side makes of it.
  static std::exception_ptr OverTheWire(const std::exception& e) {
    const IVqDataPtr sent = CreateErrorDocument(e);
    const IVqDataPtr received = CreateVqDataFromBytes(sent->SaveToBytes());
    // The exception comes back as a pointer, so the test chooses where to rethrow it.
    return CreateExceptionFromErrorDocument(*received);
  }
};

TEST_F(ErrorDocumentTest, CodedErrorRoundTripsWithCodeAndArguments) {
  const EVqCommConnectFailed sent(kMsgCommConnectFailed, MessageArgs("srv", 53540));
  const IVqDataPtr doc = CreateErrorDocument(sent);
  // A coded error has four items: class name, finished text, code and arguments. The text goes
  // along so that a receiver that does not know the code can still show something.
  ASSERT_EQ(doc->GetCount(), 4);
  EXPECT_EQ(doc->GetName(0), "ExceptionClass");
  EXPECT_EQ(doc->GetDataType(0), dtText);
  EXPECT_EQ(doc->ReadText("ExceptionClass"), "EVqCommConnectFailed");
  EXPECT_EQ(doc->ReadText("ErrorMessage"), "Connection failed to host srv:53540.");
  EXPECT_EQ(doc->ReadInteger("MessageCode"), 0xF0006);
  EXPECT_EQ(doc->GetDataType(3), dtVarArray);

  const std::exception_ptr received = OverTheWire(sent);
  // The sender's class survives only as a name; the receiver always catches EVqRemoteVqException
  // here.
  EXPECT_TRUE(Raises<EVqRemoteVqException>([&] { std::rethrow_exception(received); }, [&](const EVqRemoteVqException& e) {
    EXPECT_EQ(e.RemoteClassName(), "EVqCommConnectFailed");
    EXPECT_EQ(e.MessageCode(), 0xF0006);
    EXPECT_EQ(e.Message(), "Connection failed to host srv:53540.");
    // 16-bit texts travel as wide strings.
    EXPECT_EQ(e.MessageArgs(), (TMessageArgs{TMessageArg::Raw(TMessageArgKind::vtWideString, 0, 0, "srv"),
                                             TMessageArg::Integer(53540)}));
    // Relayed onwards it keeps the first class name, text, code and arguments.
    const IVqDataPtr relayed = CreateErrorDocument(e);
    // Equal bytes mean that relaying adds no layer of its own, so an error looks the same after
    // any number of hops.
    EXPECT_EQ(relayed->SaveToBytes(), CreateErrorDocument(sent)->SaveToBytes());
  }));
}

// Converts each argument kind to its travelling form and back; the two lists match by position, so
// a new kind needs a row in both.
TEST_F(ErrorDocumentTest, EveryArgumentKindSurvivesTheTrip) {
  const TMessageArgs args = {
      TMessageArg::Integer(-5),
      TMessageArg::Boolean(true),
      TMessageArg::Char('A'),
      TMessageArg::Double(2.5),
      TMessageArg::Raw(TMessageArgKind::vtString, 0, 0, "short"),
      TMessageArg::Raw(TMessageArgKind::vtPointer, 0x12345678, 0, {}),
      TMessageArg::Raw(TMessageArgKind::vtPChar, 0, 0, "pchar"),
      TMessageArg::WideChar(0x20AC),
      TMessageArg::AnsiText("ansi"),
      TMessageArg::Raw(TMessageArgKind::vtCurrency, 12345, 0, {}),
      TMessageArg::Raw(TMessageArgKind::vtInterface, 0x77, 0, {}),
      TMessageArg::Raw(TMessageArgKind::vtWideString, 0, 0, "wide \xE2\x82\xAC"),
      TMessageArg::Int64(INT64_MIN),
      TMessageArg::Text("unicode"),
  };
  // Four of the fourteen change on the way: the pointer and the interface lose their value, PChar
  // arrives as an ansi string and unicode text as a wide string. The other ten come back
  // unchanged, including the smallest 64-bit integer.
  const TMessageArgs expected = {
      TMessageArg::Integer(-5),
      TMessageArg::Boolean(true),
      TMessageArg::Char('A'),
      TMessageArg::Double(2.5),
      TMessageArg::Raw(TMessageArgKind::vtString, 0, 0, "short"),
      TMessageArg::Raw(TMessageArgKind::vtPointer, 0, 0, {}),  // addresses never travel
      TMessageArg::AnsiText("pchar"),
      TMessageArg::WideChar(0x20AC),
      TMessageArg::AnsiText("ansi"),
      TMessageArg::Raw(TMessageArgKind::vtCurrency, 12345, 0, {}),
      TMessageArg::Raw(TMessageArgKind::vtInterface, 0, 0, {}),
      TMessageArg::Raw(TMessageArgKind::vtWideString, 0, 0, "wide \xE2\x82\xAC"),
      TMessageArg::Int64(INT64_MIN),
      TMessageArg::Raw(TMessageArgKind::vtWideString, 0, 0, "unicode"),
  };
  const IVqDataPtr doc = CreateVqData();
  doc->WriteVarArray("MessageArgs", MessageArgsToVarArray(args));
  const IVqDataPtr back = CreateVqDataFromBytes(doc->SaveToBytes());
  EXPECT_EQ(VarArrayToMessageArgs(back->ReadVarArray("MessageArgs")), expected);
}

// Without a MessageCode item the receiver raises EVqRemoteException, whose own message wraps the
// peer's class name and text.
TEST_F(ErrorDocumentTest, ErrorWithoutCodeBecomesRemoteException) {
  const IVqDataPtr doc = CreateVqData();
  doc->WriteText("ExceptionClass", "EVqSite");
  doc->WriteText("ErrorMessage", "Invalid request.");
  EXPECT_TRUE(Raises<EVqRemoteException>([&] { RaiseExceptionFromErrorDocument(*doc); }, [&](const EVqRemoteException& e) {
    EXPECT_EQ(e.Message(), "Remote exception raised (ClassName=EVqSite, Message=Invalid request.).");
    // Relayed onwards: the same class name and text.
    const IVqDataPtr relayed = CreateErrorDocument(e);
    // The relay sends the peer's original text and not the wrapped message, which would otherwise
    // grow with each hop.
    EXPECT_EQ(relayed->SaveToBytes(), doc->SaveToBytes());
  }));
  // An empty document: empty texts, no crash.
  EXPECT_TRUE(Raises<EVqRemoteException>([] { RaiseExceptionFromErrorDocument(*CreateVqData()); },
                                         [](const EVqRemoteException& e) {
                                           EXPECT_EQ(e.RemoteClassName(), "");
                                           EXPECT_EQ(e.RemoteMessage(), "");
                                         }));
}

TEST_F(ErrorDocumentTest, PeerTextForAnUnknownCodeIsNeverAFormat) {
  const IVqDataPtr doc = CreateVqData();
  doc->WriteText("ExceptionClass", "EVqNewer");
  doc->WriteText("ErrorMessage", "Quota 100% used by %s%s%n");
  doc->WriteInteger("MessageCode", 0x7E0001);
  // Two empty pointer arguments and one integer would meet the %s placeholders if the peer's text
  // were ever used as a format.
  TVqVarArray args;
  args.AddEmpty(vtPChar);
  args.AddEmpty(vtPointer);
  args.AddInteger(3);
  doc->WriteVarArray("MessageArgs", args);
  // Refers to the document rather than copying it, so each later change to an item takes effect on
  // the next call.
  const auto raise = [&] { RaiseExceptionFromErrorDocument(*doc); };
  EXPECT_TRUE(Raises<EVqRemoteVqException>(raise, [](const EVqRemoteVqException& e) {
    // The arguments are kept on the exception even though the text does not use them.
    EXPECT_EQ(e.MessageArgs().size(), 3u);
  }));
  EXPECT_TRUE(RaisesCoded<EVqRemoteVqException>(raise, 0x7E0001, "Quota 100% used by %s%s%n"));
  // A known code whose arguments the peer got wrong: the catalogue text, unformatted.
  doc->WriteInteger("MessageCode", 0xF0006);
  // For a known code the local catalogue text wins over the peer's.
  EXPECT_TRUE(RaisesCoded<EVqRemoteVqException>(raise, 0xF0006, "Connection failed to host %s:%d."));
  // A code item of another type reads as code 0: the peer's text stands.
  doc->WriteText("MessageCode", "F0006");
  EXPECT_TRUE(RaisesCoded<EVqRemoteVqException>(raise, 0, "Quota 100% used by %s%s%n"));
}

// Exceptions without a catalogue code may hold paths or system details, so the peer gets a fixed
// text and the class name only.
TEST_F(ErrorDocumentTest, InternalMessagesNeverReachAPeer) {
  struct Case {
    std::exception_ptr error;
    const char* class_name;
    bool has_code;
  };
  // A standard exception travels under the general name Exception, while EListError keeps its own
  // name; neither has a code item. The VqException family does send one, with the value 0.
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("/var/lib/secret.vqe: bad key")), "Exception", false},
      {std::make_exception_ptr(EListError("List index out of bounds (7)")), "EListError", false},
      {std::make_exception_ptr(VqException("Creating file /opt/cfg.temp failed. Error code: 13")), "VqException",
       true},
      {std::make_exception_ptr(EVqCommMobileConnectError(7)), "EVqCommMobileConnectError", true},
  };
  for (const auto& c : cases) {
    try {
      // Rethrowing gives CreateErrorDocument the exception with its real type, on which class name
      // and code depend.
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      const IVqDataPtr doc = CreateErrorDocument(e);
      EXPECT_EQ(doc->ReadText("ExceptionClass"), c.class_name);
      EXPECT_EQ(doc->ReadText("ErrorMessage"), "An internal failure has occured.");
      // An absent code and a code of 0 are different: the first makes the receiver raise
      // EVqRemoteException, the second EVqRemoteVqException.
      EXPECT_EQ(doc->Exists("MessageCode"), c.has_code);
      if (c.has_code) {
        EXPECT_EQ(doc->ReadInteger("MessageCode"), 0);
      }
    }
  }
  // Coded messages still go as they are: peers show them.
  const IVqDataPtr coded = CreateErrorDocument(EVqCommLoginFailed(kMsgCommLoginFailed, MessageArgs("bob")));
  EXPECT_EQ(coded->ReadText("ErrorMessage"), "Authentication failed with user: bob.");
}

// A class can release its plain text by overriding PeerMayReadMessage; without the override, an
// uncoded VqException is replaced by the fixed text.
TEST_F(ErrorDocumentTest, ClassesMayMarkPlainTextsForPeers) {
  class EPublic : public VqException {
   public:
    using VqException::VqException;
    // This name is what goes into the document, so it need not match the C++ class.
    const char* ClassName() const noexcept override { return "EVqSite"; }
    bool PeerMayReadMessage() const noexcept override { return true; }
  };
  const IVqDataPtr doc = CreateErrorDocument(EPublic("Invalid request."));
  EXPECT_EQ(doc->ReadText("ExceptionClass"), "EVqSite");
  EXPECT_EQ(doc->ReadText("ErrorMessage"), "Invalid request.");
}

}  // namespace
}  // namespace vq

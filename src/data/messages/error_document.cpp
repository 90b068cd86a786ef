/*
 * Converts exceptions to error documents and back, for errors that cross a link. Writing picks the
 * items by the exception's dynamic type, and replaces a text that peers may not read with a
 * generic one. Reading looks only at whether a MessageCode item is present to choose between the
 * coded and the plain remote exception. The arguments of coded errors pass through a variant
 * array, whose elements keep the position of the arguments they came from.
 */
#include "data/messages/error_document.h"

#include <string>
#include <utility>

#include "data/messages/messages_handler.h"
#include "data/messages/vq_exception.h"

namespace vq {
namespace {

constexpr TMessageCode kMsgInternalFailure = 0x20002;

// Takes the catalogue's text when it has one and falls back to the built-in words otherwise, so a
// missing catalogue entry never leaves the peer with an empty text.
std::string GenericErrorText() {
  std::string text;
  if (GetMessage(kMsgInternalFailure, text)) return text;
  return "An internal failure has occured.";
}

void WriteCoded(IVqData& doc, const std::string& class_name, const std::string& message, TMessageCode code,
                const TMessageArgs& args) {
  doc.WriteText("ExceptionClass", class_name);
  doc.WriteText("ErrorMessage", message);
  doc.WriteInteger("MessageCode", code);
  doc.WriteVarArray("MessageArgs", MessageArgsToVarArray(args));
}

// Leaving out MessageCode is what makes the receiver create an EVqRemoteException instead of a
// coded one.
void WritePlain(IVqData& doc, const std::string& class_name, const std::string& message) {
  doc.WriteText("ExceptionClass", class_name);
  doc.WriteText("ErrorMessage", message);
}

}  // namespace

void WriteErrorDocument(IVqData& doc, const std::exception& e) {
  // Tested ahead of VqException so that a relayed error goes out under its remote class name and
  // text, without passing the PeerMayReadMessage check below.
  if (const auto* remote_vq = dynamic_cast<const EVqRemoteVqException*>(&e)) {
    WriteCoded(doc, remote_vq->RemoteClassName(), remote_vq->RemoteMessage(), remote_vq->MessageCode(),
               remote_vq->MessageArgs());
    return;
  }
  if (const auto* vq_exception = dynamic_cast<const VqException*>(&e)) {
    // Only the text is replaced by the generic one; code and arguments are written either way. An
    // exception without a catalogue code still gets a MessageCode item, with the value 0.
    WriteCoded(doc, vq_exception->ClassName(),
               vq_exception->PeerMayReadMessage() ? vq_exception->Message() : GenericErrorText(),
               vq_exception->MessageCode(), vq_exception->MessageArgs());
    return;
  }
  if (const auto* remote = dynamic_cast<const EVqRemoteException*>(&e)) {
    WritePlain(doc, remote->RemoteClassName(), remote->RemoteMessage());
    return;
  }
  // `own` is null for an exception that does not derive from Exception, such as std::bad_alloc,
  // which is then named "Exception".
  const auto* own = dynamic_cast<const Exception*>(&e);
  WritePlain(doc, own ? own->ClassName() : "Exception", GenericErrorText());
}

IVqDataPtr CreateErrorDocument(const std::exception& e) {
  IVqDataPtr doc = CreateVqData();
  WriteErrorDocument(*doc, e);
  return doc;
}

std::exception_ptr CreateExceptionFromErrorDocument(const IVqData& doc) {
  std::string class_name = doc.ReadText("ExceptionClass");
  std::string message = doc.ReadText("ErrorMessage");
  // The test is for presence, not value: a MessageCode of 0 still gives an EVqRemoteVqException,
  // matching what WriteErrorDocument writes for uncoded VqExceptions.
  if (!doc.Exists("MessageCode")) {
    return std::make_exception_ptr(EVqRemoteException(std::move(class_name), std::move(message)));
  }
  const TMessageCode code = doc.ReadInteger("MessageCode");
  TMessageArgs args = VarArrayToMessageArgs(doc.ReadVarArray("MessageArgs"));
  return std::make_exception_ptr(
      EVqRemoteVqException(std::move(class_name), std::move(message), code, std::move(args)));
}

void RaiseExceptionFromErrorDocument(const IVqData& doc) {
  std::rethrow_exception(CreateExceptionFromErrorDocument(doc));
}

// Kinds 6, 10 and 17 are folded into 11 and 15, so a round trip can change the tag: Text("srv")
// leaves as kind 17 and comes back as kind 15 with the same text.
TVqVarArray MessageArgsToVarArray(const TMessageArgs& args) {
  TVqVarArray array;
  for (const TMessageArg& a : args) {
    switch (a.kind) {
      case TMessageArgKind::vtInteger:
        array.AddInteger(static_cast<int32_t>(a.integer));
        break;
      case TMessageArgKind::vtBoolean:
        array.AddBoolean(a.integer != 0);
        break;
      case TMessageArgKind::vtChar:
        // The element holds one byte, so a code point outside 0..255 becomes "?" instead of being
        // cut to its low byte; 0x20AC would otherwise turn into 0xAC.
        array.AddChar(a.integer >= 0 && a.integer <= 0xFF ? static_cast<uint8_t>(a.integer) : uint8_t{'?'});
        break;
      case TMessageArgKind::vtWideChar:
        // A code point above 0xFFFF does not fit one 16-bit unit and becomes the replacement
        // character.
        array.AddWideChar(a.integer >= 0 && a.integer <= 0xFFFF ? static_cast<char16_t>(a.integer) : u'\xFFFD');
        break;
      case TMessageArgKind::vtExtended:
        array.AddExtended(a.real);
        break;
      case TMessageArgKind::vtString:
        array.AddShortString(a.text);
        break;
      case TMessageArgKind::vtPChar:
      case TMessageArgKind::vtAnsiString:
        array.AddAnsiString(a.text);
        break;
      case TMessageArgKind::vtPWideChar:
      case TMessageArgKind::vtWideString:
      case TMessageArgKind::vtUnicodeString:
        array.AddWideString(a.text);
        break;
      case TMessageArgKind::vtCurrency:
        // The scaled value passes unchanged: 1.5 is held and sent as 15000.
        array.AddCurrency(a.integer);
        break;
      case TMessageArgKind::vtInt64:
        array.AddInt64(a.integer);
        break;
      default:  // addresses and references never travel; unknown codes stay empty
        // An empty element is still added, because dropping it would shift the later arguments
        // onto the wrong placeholders.
        array.AddEmpty(static_cast<TVqVarType>(a.kind));
        break;
    }
  }
  return array;
}

TMessageArgs VarArrayToMessageArgs(const TVqVarArray& array) {
  TMessageArgs args;
  args.reserve(array.Count());
  for (size_t i = 0; i < array.Count(); ++i) {
    const uint8_t code = array.Code(i);
    const auto kind = static_cast<TMessageArgKind>(code);
    // Handled before the kind is looked at, so no value is read from an element that has none; the
    // argument keeps its tag and place with zero parts.
    if (array.IsEmpty(i)) {
      args.push_back(TMessageArg::Raw(kind, 0, 0.0, {}));
      continue;
    }
    switch (kind) {
      case TMessageArgKind::vtExtended:
        args.push_back(TMessageArg::Raw(kind, 0, array.AsDouble(i), {}));
        break;
      // The other text kinds are absent because MessageArgsToVarArray sends them as 11 or 15; if
      // they arrive all the same, they fall to the default and lose their value.
      case TMessageArgKind::vtString:
      case TMessageArgKind::vtAnsiString:
      case TMessageArgKind::vtWideString:
        args.push_back(TMessageArg::Raw(kind, 0, 0.0, array.AsString(i)));
        break;
      case TMessageArgKind::vtInteger:
      case TMessageArgKind::vtBoolean:
      case TMessageArgKind::vtChar:
      case TMessageArgKind::vtWideChar:
      case TMessageArgKind::vtCurrency:
      case TMessageArgKind::vtInt64:
        args.push_back(TMessageArg::Raw(kind, array.AsInt64(i), 0.0, {}));
        break;
      default:  // kinds that never carry a value on the wire
        args.push_back(TMessageArg::Raw(kind, 0, 0.0, {}));
        break;
    }
  }
  return args;
}

}  // namespace vq

// Errors crossing a link: the error document written for an exception, and the remote
// exception made from a received one. The document reads, in this order,
//   ExceptionClass (text), ErrorMessage (text)[, MessageCode (integer), MessageArgs (variant
//   array)] -- the last two for coded exceptions only.
// An error relayed through several links keeps the class name and text of the place where it
// first arose.
#pragma once

#include <exception>

#include "data/messages/message_args.h"
#include "data/vq_data.h"

namespace vq {

// Writes the error items for `e` into `doc`:
//   EVqRemoteVqException  its remote class name and message, code and arguments;
//   VqException           its class name, message, code and arguments, but the generic text
//                         (catalogue 0x20002, "An internal failure has occured.") in place of
//                         a message the exception does not let peers read (see
//                         VqException::PeerMayReadMessage: plain texts without a code);
//   EVqRemoteException    its remote class name and message;
//   any other exception   its class name ("Exception" for one from outside the system) and
//                         the generic text: internal messages never reach a peer.
// Never raises for the exception's sake; a document error reaches the caller.
void WriteErrorDocument(IVqData& doc, const std::exception& e);
// A new document (default pool) holding the error items for `e`.
IVqDataPtr CreateErrorDocument(const std::exception& e);

// The remote exception for a received error document, made ready but not raised:
// EVqRemoteVqException when it has a MessageCode item, EVqRemoteException otherwise. Missing
// texts read as empty, missing arguments as none. Never raises for the document's content.
std::exception_ptr CreateExceptionFromErrorDocument(const IVqData& doc);
[[noreturn]] void RaiseExceptionFromErrorDocument(const IVqData& doc);

// The argument list as the variant array that carries it, and back. 16-bit texts travel as
// wide strings (kind 15), zero-terminated texts as strings of their width (6 as 11, 10 as 15);
// pointer, object, class, variant and interface elements travel empty.
TVqVarArray MessageArgsToVarArray(const TMessageArgs& args);
TMessageArgs VarArrayToMessageArgs(const TVqVarArray& array);

}  // namespace vq

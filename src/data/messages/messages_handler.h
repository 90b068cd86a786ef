// The message catalogue: the one process-wide table of the system's texts by message code,
// and the names and descriptions of the rights by right ID. The gateway fills it once at
// start (InitMessages) from the built-in units; afterwards it is read from every thread,
// while SetMessage may replace a text at the same time.
//
// Texts are UTF-8 program text. Right IDs are compared byte for byte (case-sensitive).
#pragma once

#include <string>
#include <string_view>

#include "data/messages/message_args.h"
#include "data/messages/message_code.h"
#include "data/messages/vq_exception.h"

namespace vq {

// Raised by the catalogue's own registration with a plain text (code 0, no arguments).
class EVqMessages : public VqException {
 public:
  using VqException::VqException;
  const char* ClassName() const noexcept override { return "EVqMessages"; }
};

// Creates the tables when missing, installs the registration callbacks and registers every
// unit's messages and rights. Runs once per process on the starting thread, before other
// threads use the catalogue. A second run fails at the first entry with EVqMessages
// "Message code already exists (100: Starting server %s)." and leaves the tables as they
// were; what was registered before any failure stays registered.
void InitMessages();

// Releases the tables (the catalogue is then as before InitMessages). For the end of the
// process and for tests; must not race with other catalogue calls.
void FinalizeMessages();

// True and the text when the code is registered; false and an empty text otherwise. Never
// raises (failures are logged).
bool GetMessage(TMessageCode code, std::string& text);
// The code's text, or "[Unknown message (%.8x)]" filled with the code.
std::string GetMessage(TMessageCode code);
// The code's text formatted with the arguments; where formatting fails, the text as it
// stands, and a log line "Error in GetFormattedMessage[<code>](<text>): <error>". Never raises.
std::string GetFormattedMessage(TMessageCode code, const TMessageArgs& args);
// Replaces the text of a registered code in place; false (nothing added) for an unknown code.
// The text becomes a format: escape outside words in it with EscapeFormatText.
bool SetMessage(TMessageCode code, const std::string& text);
bool IsMessageCodeValid(TMessageCode code);
// True when a non-empty name is registered for the right ID; name and description are the
// registered ones, or empty.
bool GetRightNameAndDescription(std::string_view right_id, std::string& name, std::string& description);

// The registration callbacks that InitMessages installs. Raise EVqMessages when the tables do
// not exist ("Messages not initialized.", "RightNames not initialized.") or the key is taken
// ("Message code already exists (%d: %s).", "RightName already registered: <name>").
void DoRegisterMessage(TMessageCode code, const std::string& text);
void DoRegisterRight(const std::string& right_id, const std::string& name, const std::string& description);
void DoRegisterEventLog(int ignored, TMessageCode code, const std::string& text);

// Counts of registered entries (0 before InitMessages); for tests and diagnostics.
size_t GetMessageCount();
size_t GetRightCount();
// The entry at a registration position, for walking the tables in order; false past the end.
bool GetMessageAt(size_t index, TMessageCode& code, std::string& text);
bool GetRightAt(size_t index, std::string& right_id, std::string& name, std::string& description);

}  // namespace vq

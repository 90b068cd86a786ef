// The dispatcher between the catalogue and the units that fill it: the units register their
// codes and rights through three callbacks, which the catalogue installs before it asks every
// unit to register (InitMessages). Units depend on this file only, never on the tables.
#pragma once

#include <functional>
#include <string>

#include "core/exception.h"
#include "data/messages/message_code.h"

namespace vq {

using TMessageRegisterProc = std::function<void(TMessageCode code, const std::string& text)>;
using TRightRegisterProc =
    std::function<void(const std::string& right_id, const std::string& name, const std::string& description)>;
using TEventLogRegisterProc = std::function<void(int ignored, TMessageCode code, const std::string& text)>;

// Stores the three callbacks, replacing earlier ones. Called by InitMessages before other
// threads use the catalogue; not meant to race with registrations.
void SetMessageRegister(TMessageRegisterProc message_register, TRightRegisterProc right_register,
                        TEventLogRegisterProc event_log_register);

// Pass one entry to the installed callback; the callback's errors reach the caller.
void RegisterMessage(TMessageCode code, const std::string& text);
void RegisterRight(const std::string& right_id, const std::string& name, const std::string& description);

// Run every unit's registration in the fixed unit order. An empty callback is a programming
// error: RaiseInvalidMessageRegister, and nothing is registered. The first failing
// registration ends the run and its exception reaches the caller.
void RegisterAllMessages();
void RegisterAllRights();
// Every event-log routine of this system is empty: checks the callback and registers nothing.
void RegisterAllEventLogMessages();

// Raises EVqMessageRegister "Message register is not set.".
[[noreturn]] void RaiseInvalidMessageRegister();

VQ_DECLARE_EXCEPTION(EVqMessageRegister, Exception);

}  // namespace vq

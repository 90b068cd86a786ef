/*
 * Passes entries from the built-in unit tables to whatever callbacks are installed.
 * SetMessageRegister has to come first; then the RegisterAll functions walk the units in array
 * order and send each row through RegisterMessage or RegisterRight. The callbacks sit in one
 * locked record, and a call works on a copy of its callback.
 */
#include "data/messages/messages_register.h"

#include <mutex>
#include <utility>

#include "data/messages/catalogue_tables.h"
#include "data/messages/message_args.h"
#include "data/messages/safe_format.h"
#include "data/rights/rights_catalogue.h"

namespace vq {
namespace {

struct Register {
  std::mutex lock;
  TMessageRegisterProc message;
  TRightRegisterProc right;
  TEventLogRegisterProc event_log;
};

Register& TheRegister() {
  static Register* r = new Register;  // lives to the end of the process
  return *r;
}

// Returns a copy of the chosen callback, so the lock is free again before the callback runs. The
// callback may then take its own locks, and a replacement by SetMessageRegister cannot destroy it
// in mid-call.
template <typename Proc>
Proc Current(Proc Register::*member) {
  Register& r = TheRegister();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.*member;
}

void RegisterUnitMessages(const CatalogueMessageUnit& unit) {
  for (size_t i = 0; i < unit.row_count; ++i) {
    const CatalogueMessageRow& row = unit.rows[i];
    // A single-code row is stored raw, leaving its directives for GetFormattedMessage to fill.
    if (row.code == row.last_code) {
      RegisterMessage(row.code, row.text);
      continue;
    }
    for (TMessageCode code = row.code; code <= row.last_code; ++code) {
      // A range row is formatted here, once per code, with the code's distance from number_base.
      // With codes 200 to 202 and base 199, "Input %d" is stored as "Input 1", "Input 2" and
      // "Input 3".
      RegisterMessage(code, FormatMessageText(row.text, MessageArgs(code - row.number_base)));
    }
  }
}

}  // namespace

void SetMessageRegister(TMessageRegisterProc message_register, TRightRegisterProc right_register,
                        TEventLogRegisterProc event_log_register) {
  Register& r = TheRegister();
  std::lock_guard<std::mutex> guard(r.lock);
  r.message = std::move(message_register);
  r.right = std::move(right_register);
  r.event_log = std::move(event_log_register);
}

void RegisterMessage(TMessageCode code, const std::string& text) {
  const TMessageRegisterProc proc = Current(&Register::message);
  if (!proc) RaiseInvalidMessageRegister();
  proc(code, text);
}

void RegisterRight(const std::string& right_id, const std::string& name, const std::string& description) {
  const TRightRegisterProc proc = Current(&Register::right);
  if (!proc) RaiseInvalidMessageRegister();
  proc(right_id, name, description);
}

void RegisterAllMessages() {
  // Checked before the loop, so a missing callback is reported even when there are no units to
  // register.
  if (!Current(&Register::message)) RaiseInvalidMessageRegister();
  for (size_t i = 0; i < kCatalogueMessageUnitCount; ++i) RegisterUnitMessages(kCatalogueMessageUnits[i]);
}

namespace {
// A unit's RegisterRights: RegisterRight once per row, top to bottom; a registration error
// ends the run and reaches the caller.
void RegisterCatalogueRights(const CatalogueRightUnit& unit) {
  for (size_t i = 0; i < unit.row_count; ++i) {
    const CatalogueRightRow& row = unit.rows[i];
    RegisterRight(row.right_id, row.name, row.description);
  }
}
}  // namespace

void RegisterAllRights() {
  if (!Current(&Register::right)) RaiseInvalidMessageRegister();
  for (size_t i = 0; i < kCatalogueRightUnitCount; ++i) RegisterCatalogueRights(kCatalogueRightUnits[i]);
}

void RegisterAllEventLogMessages() {
  if (!Current(&Register::event_log)) RaiseInvalidMessageRegister();
  // The units that have an event-log routine register nothing through it.
}

void RaiseInvalidMessageRegister() { throw EVqMessageRegister("Message register is not set."); }

}  // namespace vq

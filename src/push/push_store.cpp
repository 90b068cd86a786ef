/*
 * Turns the stored push account documents into TVqStoredPushAccount records in one pass, leaving
 * out those it cannot use.
 */
#include "push/push_store.h"

#include <exception>

#include "core/debug_log.h"
#include "data/vq_data.h"

namespace vq {

std::vector<TVqStoredPushAccount> ReadPushAccounts(const IVqData& store) {
  std::vector<TVqStoredPushAccount> accounts;
  for (int i = 0; i < store.GetCount(); ++i) {
    // The try sits inside the loop, so a damaged record costs only itself: the half-filled local
    // is dropped and the loop goes on with the next index.
    try {
      IVqDataPtr item = store.ReadVqData(i);
      IVqDataPtr account = item->ReadVqData("Account");
      TVqStoredPushAccount stored;
      stored.LoginName = account->ReadText("LoginName", "");
      IVqDataPtr password = account->ReadVqData("Password");
      stored.Password.Hash = password->ReadStringRaw("Password", "");
      stored.Password.PlainText = password->ReadText("PasswordText", "");
      if (stored.LoginName.empty()) {
        DebugPrintFmt("[PM] Stored push account %d has no login name; skipped", i);
        continue;
      }
      IVqDataPtr devices = item->ReadVqData("Devices");
      for (int d = 0; d < devices->GetCount(); ++d) stored.Devices.push_back(devices->ReadVqData(d));
      // Reached only after all reads of the record succeeded, so no account is returned with part
      // of its devices.
      accounts.push_back(std::move(stored));
    } catch (const std::exception& e) {
      DebugPrintExceptionFmt(e, "[PM] Stored push account %d cannot be read; skipped: ", i);
    }
  }
  return accounts;
}

}  // namespace vq

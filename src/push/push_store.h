// The push accounts as the gateway's local storage keeps them ("PushMessageManager"): one
// unnamed document per account, {"Account": {"LoginName", "Password": {"PasswordText",
// "Password"}}, "Devices": [device documents]}. The file is the gateway's own, but it outlives
// versions and may be damaged: reading it trusts nothing.
#pragma once

#include <string>
#include <vector>

#include "data/rights/security_types.h"
#include "data/vq_data_fwd.h"

namespace vq {

struct TVqStoredPushAccount {
  std::string LoginName;
  TPasswordWithText Password;  // without a token
  std::vector<IVqDataPtr> Devices;
};

// The readable accounts of the store, in order; a record that is no account, or has no login
// name, is logged and skipped. Never raises for the store's content.
std::vector<TVqStoredPushAccount> ReadPushAccounts(const IVqData& store);

}  // namespace vq

// The backup service's safety snapshot as the master password change takes it: the local
// part of the change and its completion at start live in core/account/password_change.hpp
// and write back or remove this snapshot.
#pragma once

#include "core/account/password_change.hpp"

namespace corvane::desktop::password_change {

// "vault.db.bak" and "account.json.bak" beside the live files (backup_restore.hpp).
const core::account::SafetySnapshot& safety_snapshot();

}  // namespace corvane::desktop::password_change

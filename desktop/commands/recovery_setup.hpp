// Setting up a Recovery Code: a new code is drawn, the account's keys are sealed under
// it and deposited with the cloud service, and the code is shown to the user once. This
// device keeps nothing of it.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/declare.hpp"
#include "common/secret.hpp"
#include "desktop/ipc/app_error.hpp"
#include "desktop/ipc/command_row.hpp"

namespace corvane::desktop {
class AppState;
}

namespace corvane::desktop::commands {

struct RecoverySetupResult {
    common::SecretString recovery_code;
    std::vector<std::uint8_t> enc_recovery_key;  // the symmetric key sealed under the code
};

// Needs an unlocked vault signed in to the cloud, with its sharing keys loaded. Once
// the service has accepted the material the code is answered whatever happens to the
// session afterwards: a code the service holds material for must reach the user.
boost::asio::awaitable<AppResult<RecoverySetupResult>> setup_recovery_code(AppState& state);

// This family's rows of the command table.
std::span<const CommandRow> recovery_setup_command_rows();

}  // namespace corvane::desktop::commands

CORVANE_JSON_DECLARE_SECRET_CODEC(corvane::desktop::commands::RecoverySetupResult);

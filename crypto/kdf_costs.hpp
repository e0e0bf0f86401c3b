// The Argon2id costs new key material is made with, and the tests' way to lower them.
#pragma once

#include <optional>

#include "crypto/kdf_params.hpp"

namespace corvane::crypto {

// The costs a new account (or a new master password) is given: KdfParams' defaults. Also
// the least the cloud service may ask of a sign-in.
KdfParams new_account_costs();

// Tests that are about the flows, not the costs, make every such derivation cheap with
// this; nullopt restores the defaults.
void set_account_costs_for_testing(std::optional<KdfParams> costs);

}  // namespace corvane::crypto

// The recovery-code requests: depositing key material under a code, and regaining
// the account with it. All go to the built-in API base; the start and complete
// requests carry no bearer token.
#pragma once

#include <string_view>

#include "common/json/value.hpp"
#include "core/rest/endpoint_error.hpp"
#include "core/rest/transport.hpp"
#include "sync_protocol/recovery_messages.hpp"

namespace corvane::core::rest {

// POST /auth/recovery/start. The answer is given as JSON for the recovery command
// to read member by member (its byte strings are base64, RecoveryStartResponse).
// Failures: "recovery/start: {}"; "recovery/start HTTP {}: {}" with the body's
// "message", else "Recovery failed"; Decode "parse start: {}" for an answer that
// is not JSON. The caller tells 400 and 401 apart and reads the body's code.
EndpointResult<common::json::Value> start_recovery(const Transport& client, std::string_view base,
                                                   const sync_protocol::RecoveryStartRequest& body);

// POST /auth/recovery/complete. A 2xx answer commits the recovery; its body is not
// read. Failures: "recovery/complete: {}"; "recovery/complete HTTP {}: {}" with the
// body's "message", else "Recovery completion failed".
EndpointResult<void> complete_recovery(const Transport& client, std::string_view base,
                                       const sync_protocol::RecoveryCompleteRequest& body);

// POST /auth/recovery/setup (bearer); the answer's body is not read. Failures:
// "recovery/setup: {}", "recovery/setup HTTP {}".
EndpointResult<void> setup_recovery(const Transport& client, std::string_view base,
                                    std::string_view access_token,
                                    const sync_protocol::RecoverySetupRequest& body);

}  // namespace corvane::core::rest

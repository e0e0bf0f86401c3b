// The master-password change session: init, batches, commit and abort. Standard
// mapping throughout.
#pragma once

#include <string_view>

#include "common/uuid.hpp"
#include "core/core_error.hpp"
#include "core/rest/endpoint_error.hpp"
#include "core/rest/transport.hpp"
#include "sync_protocol/master_password_messages.hpp"

namespace corvane::core::rest {

// POST /auth/master-password/change/init.
CoreResult<sync_protocol::MasterPasswordChangeInitResponse> init_master_password_change(
    const Transport& client, std::string_view base, std::string_view access_token,
    const sync_protocol::MasterPasswordChangeInitRequest& body);

// POST /auth/master-password/change/{session}/batch.
CoreResult<sync_protocol::MasterPasswordChangeBatchResponse> upload_master_password_batch(
    const Transport& client, std::string_view base, std::string_view access_token,
    const common::Uuid& session_id, const sync_protocol::MasterPasswordChangeBatchRequest& body);

// POST /auth/master-password/change/{session}/commit with {}.
CoreResult<sync_protocol::MasterPasswordChangeCommitResponse> commit_master_password_change(
    const Transport& client, std::string_view base, std::string_view access_token,
    const common::Uuid& session_id);
// The same commit, its failure sorted: no answer (Transport), a refusal (Status) or a 2xx
// answer that does not read (Decode); `error` is the one the call above gives. Only a
// refusal says that the service kept the old password.
EndpointResult<sync_protocol::MasterPasswordChangeCommitResponse> send_master_password_commit(
    const Transport& client, std::string_view base, std::string_view access_token,
    const common::Uuid& session_id);

// POST /auth/master-password/change/{session}/abort with {}; the answer is not used.
CoreResult<void> abort_master_password_change(const Transport& client, std::string_view base,
                                              std::string_view access_token,
                                              const common::Uuid& session_id);

// The batch size the full change uses for a limit the service proposed: 1 to 100.
std::int32_t effective_batch_limit(std::int32_t upload_batch_limit);

}  // namespace corvane::core::rest

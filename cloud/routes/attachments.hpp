// Encrypted file attachments: an upload announced with its sealed metadata, its
// chunks stored by index, the commit once every chunk is in, and the listing,
// download and removal of an account's attachments. The service only stores
// what clients sealed; every row belongs to one account and no other can reach
// it. Uploads are bounded per chunk, per attachment and per account, and one
// left uncommitted is removed by the sweep.
#pragma once

#include "cloud/router.hpp"

namespace corvane::cloud::routes {

// The status words of the service's attachments.
inline constexpr std::string_view kAttachmentPending = "pending";
inline constexpr std::string_view kAttachmentCommitted = "committed";

RouteFamily attachments_family();

}  // namespace corvane::cloud::routes

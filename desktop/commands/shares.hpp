// Sharing one vault item with another user of the cloud service: creating a share
// (the item key unwrapped, wrapped again for the recipient's X25519 key and the share
// signed with the sender's Ed25519 key), the received and sent shares, opening a
// received one (the sender's fingerprint and signature checked before anything is
// decrypted), dismissing and revoking, and the lookup of a user's public keys. The
// service holds the shares; nothing is stored on this device.
#pragma once

#include <string_view>

#include "common/uuid.hpp"
#include "desktop/ipc/app_error.hpp"

namespace corvane::desktop::commands {

// The signed-in user's own id, read from the "sub" claim of the access token's middle
// part (base64url without padding). Neither the token's signature nor its expiry is
// examined: the id is a hint of who the token was issued to, which the user's own
// signatures then carry; the service checks the token itself on every call.
AppResult<common::Uuid> parse_jwt_sub_uuid(std::string_view token);

}  // namespace corvane::desktop::commands

// Users as other users see them: each account's user id (the subject its access
// tokens name, and the id a signed share or grant carries) and the lookup of a
// user's sharing public keys by e-mail address.
#pragma once

#include <cstdint>
#include <optional>

#include "cloud/router.hpp"
#include "cloud/sqlite.hpp"
#include "common/uuid.hpp"

namespace corvane::cloud {

namespace routes {

// The e-mail address arrives percent-encoded in the one segment.
inline constexpr Route kSharePubkeys{"GET", "/users/{s}/share-pubkeys"};

RouteFamily users_family();

}  // namespace routes

// The account's user id, made (random, version 4) the first time it is asked for
// and kept for the account's life.
DbResult<common::Uuid> user_id_of(Service& service, std::int64_t account_id);

// The account a user id belongs to; none for an id no account has.
DbResult<std::optional<std::int64_t>> account_of_user(Service& service, const common::Uuid& user);

}  // namespace corvane::cloud

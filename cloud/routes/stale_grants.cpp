/*
 * Collects the ids of one account's unrevoked emergency grants whose recorded key generation
 * differs from the given one, oldest first, and returns either the whole list or the first
 * database error.
 */
#include "cloud/routes/stale_grants.hpp"

#include <algorithm>
#include <string>

#include "cloud/routes/emergency_access.hpp"

namespace corvane::cloud::routes {

DbResult<std::vector<common::Uuid>> stale_emergency_grants(Connection& db, std::int64_t grantor,
                                                           std::int32_t generation) {
    auto s = db.prepare(
        "SELECT id FROM emergency_grants WHERE grantor_id = ?1 AND status <> ?2 AND "
        "wrapped_generation <> ?3 ORDER BY created_at, id");
    if (!s) return std::unexpected(std::move(s.error()));
    CLOUD_TRY((*s)->bind(1, grantor));
    CLOUD_TRY((*s)->bind(2, kGrantRevoked));
    CLOUD_TRY((*s)->bind(3, std::int64_t{generation}));
    std::vector<common::Uuid> ids;
    // A step gives a row, the end of the result or an error. An error discards the ids gathered so
    // far, so the caller never takes a partial list for a full one.
    for (;;) {
        auto row = (*s)->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        const auto bytes = (*s)->blob(0);
        common::Uuid id;
        if (bytes.size() != id.bytes.size()) continue;  // no id this service writes
        std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
        ids.push_back(id);
    }
    return ids;
}

}  // namespace corvane::cloud::routes

// A folder's deletion as its items see it: each item leaves the folder as a change of
// its own, sealed anew without the folder, so that the row's folder column and the
// sealed item keep saying the same on every device and at the service, and a folder
// that another device keeps alive (renamed meanwhile) does not take them back.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"
#include "core/core_error.hpp"
#include "storage/database.hpp"

namespace corvane::core::session {

class SessionHandle;

// Inside the caller's database lock, joining its transaction: every item whose row
// names `folder` (the trash included), and each of `also` whose sealed item names it,
// is sealed again at the top level with the state it leaves as the newest entry of
// its history, archived as a version with `reason` and queued for the service. A row
// whose column alone names the folder has only the column put right (and queued, for
// the service's envelope). A row that does not open is left as it is. Answers the ids
// of the rows it rewrote.
CoreResult<std::vector<common::Uuid>> move_items_out_of_folder(const SessionHandle& session,
                                                               storage::Database& db,
                                                               const common::Uuid& folder,
                                                               std::span<const common::Uuid> also,
                                                               std::string_view reason);

// The user's deletion of a folder: its items move out as above, then the folder goes
// (a tombstone for the next push once the service has it; its sub-folders move to the
// top level), all in one transaction; the search index follows. No row: nothing
// changes.
CoreResult<void> delete_folder(SessionHandle& session, const common::Uuid& folder);

}  // namespace corvane::core::session

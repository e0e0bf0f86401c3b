// The vault database is keyed with a DatabaseKey only: no other key of the
// hierarchy turns into one.
#include "crypto/db_key.hpp"
#include "crypto/master_key.hpp"

namespace corvane::crypto {

void key_database(const DatabaseKey& key);

[[maybe_unused]] void misuse(const MasterKey& master_key) {
#ifndef CORVANE_COMPILE_FAIL_CONTROL
    key_database(master_key);
#else
    key_database(derive_db_key("password", master_key.bytes(), "alice@example.com"));
#endif
}

}  // namespace corvane::crypto

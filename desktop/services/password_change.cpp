/*
 * Adapts the backup service's safety snapshot to the interface that the master password change
 * calls: taking and writing back are forwarded to the service, and the file list is built from its
 * two file names.
 */
#include "desktop/services/password_change.hpp"

#include "desktop/services/backup.hpp"
#include "desktop/services/backup_restore.hpp"
#include "storage/database.hpp"

namespace corvane::desktop::password_change {
namespace {

class BackupSafetySnapshot final : public core::account::SafetySnapshot {
public:
    std::expected<void, std::string> take(storage::Database& database,
                                          const std::filesystem::path& data_dir) const override {
        return backup::create_safety_snapshot(database, data_dir);
    }
    std::expected<void, std::string> write_back(
        const std::filesystem::path& data_dir) const override {
        return backup::restore_safety_snapshot(data_dir);
    }
    // The paths are put together, not looked up, so either file may be missing.
    std::vector<std::filesystem::path> files(const std::filesystem::path& data_dir) const override {
        return {data_dir / backup::kDatabaseSafetyName, data_dir / backup::kAccountSafetyName};
    }
};

}  // namespace

// The first call constructs the object, which the language makes thread-safe; the reference then
// holds until the process ends.
const core::account::SafetySnapshot& safety_snapshot() {
    static const BackupSafetySnapshot snapshot;  // no state: one for the process
    return snapshot;
}

}  // namespace corvane::desktop::password_change

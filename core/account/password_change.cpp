#include "core/account/password_change.hpp"

#include <system_error>
#include <type_traits>
#include <utility>

#include "common/json/json.hpp"
#include "common/log.hpp"
#include "common/private_file.hpp"
#include "core/account/account_store.hpp"
#include "storage/database.hpp"

namespace corvane::core::account {
namespace {

// The record's keys are read by the next start of any version.
struct Record {
    bool rekeyed = false;
    AccountMeta account;
};

constexpr auto json_record(std::type_identity<Record>) {
    namespace j = common::json;
    return j::record<Record>("MasterPasswordChangeRecord", j::required("rekeyed", &Record::rekeyed),
                             j::required("account", &Record::account));
}

std::filesystem::path record_path(const std::filesystem::path& data_dir) {
    return data_dir / kRecordName;
}

std::expected<void, std::string> write_record(const std::filesystem::path& data_dir,
                                              const AccountMeta& meta, bool rekeyed) {
    const std::string text = common::json::write(Record{.rekeyed = rekeyed, .account = meta},
                                                 common::json::Writer::Style::Pretty);
    auto written =
        common::write_private_file(record_path(data_dir), text, common::WriteMode::Replace);
    if (!written) return std::unexpected(std::move(written.error().message));
    return {};
}

// A file that is already gone counts as removed.
std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) return std::unexpected(error.message());
    return {};
}

void remove_or_log(const std::filesystem::path& path) {
    if (auto removed = remove_file(path); !removed)
        common::log_warn("Master password change: " + path.filename().string() +
                         " not removed: " + removed.error());
}

// The copies under the old password are no recovery copy any more once the change is
// complete; left behind they would open with a password the user gave up.
void remove_safety_snapshot(const SafetySnapshot& snapshot, const std::filesystem::path& data_dir) {
    for (const auto& file : snapshot.files(data_dir)) remove_or_log(file);
}

std::optional<std::string> ask(const StepHook& hook, Step step) {
    if (!hook) return std::nullopt;
    return hook(step);
}

std::expected<void, std::string> rekey(storage::Database& database, const crypto::DatabaseKey& key,
                                       const StepHook& hook, Step step) {
    if (auto injected = ask(hook, step)) return std::unexpected(std::move(*injected));
    if (auto rekeyed = database.rekey(key); !rekeyed)
        return std::unexpected(rekeyed.error().message());
    return {};
}

std::filesystem::path sent_record_path(const std::filesystem::path& data_dir) {
    return data_dir / kSentRecordName;
}

}  // namespace

std::expected<void, std::string> record_commit_sent(const std::filesystem::path& data_dir,
                                                    const AccountMeta& new_meta) {
    const std::string text = common::json::write(new_meta, common::json::Writer::Style::Pretty);
    auto written =
        common::write_private_file(sent_record_path(data_dir), text, common::WriteMode::Replace);
    if (!written) return std::unexpected(std::move(written.error().message));
    return {};
}

void forget_commit_sent(const std::filesystem::path& data_dir) {
    remove_or_log(sent_record_path(data_dir));
}

std::expected<void, std::string> apply_local_change(storage::Database& database,
                                                    const std::filesystem::path& data_dir,
                                                    const LocalChange& change,
                                                    const SafetySnapshot& snapshot,
                                                    const StepHook& hook) {
    if (auto injected = ask(hook, Step::Snapshot)) return std::unexpected(std::move(*injected));
    if (auto taken = snapshot.take(database, data_dir); !taken)
        return std::unexpected(std::move(taken.error()));

    auto recorded = [&]() -> std::expected<void, std::string> {
        if (auto injected = ask(hook, Step::Record)) return std::unexpected(std::move(*injected));
        return write_record(data_dir, change.new_meta, false);
    }();
    if (!recorded) return std::unexpected("Record master password change: " + recorded.error());

    if (auto rekeyed = rekey(database, change.new_db_key, hook, Step::Rekey); !rekeyed) {
        // The engine's rekey is checked by reading the file anew: the old key is in force.
        remove_or_log(record_path(data_dir));
        return std::unexpected(std::move(rekeyed.error()));
    }
    // Without the mark a stop from here on still ends with the old vault (the snapshot);
    // with it the new metadata is written. Only a failure of both saves below needs it.
    if (auto injected = ask(hook, Step::MarkRekeyed); injected) {
        common::log_warn("Master password change: rekey not recorded: " + *injected);
    } else if (auto marked = write_record(data_dir, change.new_meta, true); !marked) {
        common::log_warn("Master password change: rekey not recorded: " + marked.error());
    }

    auto saved = [&]() -> std::expected<void, std::string> {
        if (auto injected = ask(hook, Step::Save)) return std::unexpected(std::move(*injected));
        return AccountStore(data_dir).save(change.new_meta);
    }();
    if (!saved) {
        const std::string& e = saved.error();
        if (!change.old_db_key) {
            // No key to go back to: the database stays under the new one, and the record
            // says so, for the next start to write the new metadata.
            if (auto remarked = write_record(data_dir, change.new_meta, true); !remarked)
                common::log_error("Master password change: rekey not recorded: " +
                                  remarked.error());
            return std::unexpected("Account metadata save failed (" + e +
                                   "); the new password takes effect at the next start");
        }
        // Before the key goes back, the record stops saying "rekeyed": a stop in between
        // then writes the snapshot back rather than new metadata over the old key.
        if (auto unmarked = write_record(data_dir, change.new_meta, false); !unmarked) {
            common::log_warn("Master password change: record not reset: " + unmarked.error());
            if (auto removed = remove_file(record_path(data_dir)); !removed) {
                // Neither reset nor removed: the record still says "rekeyed", which holds
                // as long as the key stays the new one.
                return std::unexpected("Account metadata save failed (" + e +
                                       "); database key rollback also failed (" + removed.error() +
                                       ")");
            }
        }
        if (auto back = rekey(database, *change.old_db_key, hook, Step::RekeyBack); !back) {
            // The database stays under the new key: the next start writes the new metadata.
            if (auto remarked = write_record(data_dir, change.new_meta, true); !remarked)
                common::log_error("Master password change: rekey not recorded: " +
                                  remarked.error());
            return std::unexpected("Account metadata save failed (" + e +
                                   "); database key rollback also failed (" + back.error() + ")");
        }
        remove_or_log(record_path(data_dir));
        return std::unexpected("Account metadata save failed (" + e +
                               "); database key was rolled back");
    }

    if (!ask(hook, Step::Cleanup)) {
        // The snapshot first: should the process stop before the record goes, the next
        // start finds the new metadata and only removes what is left.
        remove_safety_snapshot(snapshot, data_dir);
        remove_or_log(record_path(data_dir));
    }
    return {};
}

std::expected<std::optional<Finished>, std::string> finish_interrupted_change(
    const std::filesystem::path& data_dir, const SafetySnapshot& snapshot) {
    const auto path = record_path(data_dir);
    const auto sent = sent_record_path(data_dir);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        if (error) return std::unexpected("Read master password change record: " + error.message());
        if (!std::filesystem::exists(sent, error)) return std::optional<Finished>();
        // Nothing local had begun: the vault opens with the old password. Whether the
        // service took the new one only a sign-in can tell, so the device asks for it.
        if (auto marked =
                AccountStore(data_dir).set_cloud_reauth_reason(kReauthPasswordChangeInterrupted);
            !marked)
            return std::unexpected("Mark the interrupted master password change: " +
                                   marked.error());
        if (auto removed = remove_file(sent); !removed)
            return std::unexpected("Remove master password change record: " + removed.error());
        common::log_info("Interrupted master password change: the commit had been sent");
        return std::optional(Finished::Unconfirmed);
    }
    auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected("Read master password change record: " + bytes.error());
    auto record = common::json::read<Record>(*bytes);
    if (!record)
        return std::unexpected("Parse master password change record: " +
                               record.error().to_string());

    const AccountStore store(data_dir);
    const auto current = store.load();
    const bool saved = current && current->enc_symmetric_key == record->account.enc_symmetric_key;
    Finished finished = Finished::Completed;
    if (saved) {
        remove_safety_snapshot(snapshot, data_dir);
    } else if (record->rekeyed) {
        if (auto written = store.save(record->account); !written)
            return std::unexpected("Save account metadata of the master password change: " +
                                   written.error());
        remove_safety_snapshot(snapshot, data_dir);
    } else {
        if (auto restored = snapshot.write_back(data_dir); !restored)
            return std::unexpected("Roll back master password change: " + restored.error());
        finished = Finished::RolledBack;
    }
    // The service holds the new password and has signed this device out either way.
    if (auto marked = store.set_cloud_reauth_reason(kReauthPasswordChangeInterrupted); !marked)
        common::log_warn("Failed to update cloud reauthentication marker: " + marked.error());
    if (auto removed = remove_file(path); !removed)
        return std::unexpected("Remove master password change record: " + removed.error());
    remove_or_log(sent);
    common::log_info(finished == Finished::Completed
                         ? "Interrupted master password change completed"
                         : "Interrupted master password change rolled back to the old password");
    return std::optional(finished);
}

}  // namespace corvane::core::account

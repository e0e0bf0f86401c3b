/*
 * Plays a seeded series of random edits, moves, deletions, syncs and service faults on two devices
 * that share one account on a test service, then checks that nothing was lost and that both agree.
 * Name and field changes that were saved go into a log of writes, each with the value it replaced.
 * At the end both devices sync until quiet, the log is checked against the vaults and open
 * conflicts, the remaining conflicts are resolved, and the vaults and the service are compared.
 * Steps run one after another on the calling thread, which waits while a sync runs on background
 * threads.
 */
#include "cloud/client_tests/convergence_trial.hpp"

#include "cloud/client_tests/sync_device.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/test_server.hpp"
#include "core/session/folder_deletion.hpp"
#include "core/session/session_handle.hpp"
#include "core/sync/merge.hpp"
#include "core/sync/sync_cycle.hpp"
#include "crypto/db_key.hpp"
#include "crypto/key_hierarchy.hpp"
#include "crypto/keys.hpp"
#include "crypto/sealed_blob.hpp"
#include "crypto/share.hpp"
#include "storage/database.hpp"
#include "storage/folders.hpp"
#include "vault/item.hpp"

namespace corvane::cloud::trial {
namespace {

namespace asio = boost::asio;
using common::SecretString;
using common::Uuid;
using namespace std::chrono_literals;

// Field key of the item's name among its field values.
constexpr const char* kNameKey = "name";
// The value of a field that is gone.
constexpr const char* kAbsent = "<absent>";

// The values of an item's fields by key: its name, then each field by its id
// (unique within the trial's items).
using Values = std::map<std::string, std::string>;

// Flattens an item into the values the write log follows. Folder, favourite mark and deletion are
// not among them, so moving or marking an item logs no write; those are compared by
// check_converged() instead. A second field with the same id would overwrite the first here, so
// the trial's field ids must stay unique.
Values values_of(const vault::VaultItem& item) {
    Values out;
    out[kNameKey] = std::string(item.name.view());
    for (const auto& section : item.sections) {
        for (const auto& field : section.fields) out[field.id] = std::string(field.value.view());
    }
    return out;
}

// Gives a missing key a value of its own, so that adding and removing a field compare like any
// other change. The marker cannot be taken for a real value, since token() makes values such as
// "t12".
std::string value_at(const Values& values, const std::string& key) {
    const auto found = values.find(key);
    return found == values.end() ? kAbsent : found->second;
}

using Device = testing::SyncDevice;

// One write of one field value: what the device wrote and what it saw there before.
struct Write {
    Uuid item;
    std::string key;
    std::string value;     // kAbsent for a removal
    std::string replaced;  // what the device had there (kAbsent: nothing)
    std::string where;     // device and step, for the report
    // False for a user's choice in a conflict: it gives up the other side's value
    // but writes nothing new that must then be found.
    bool new_value = true;
};

// One run of the trial, with its own service, account and devices. run() can be called once only,
// as it moves the report out. Members are built in the order of their declaration, not in that of
// the initialiser list, so the server and the account must stay declared above the devices that
// use them.
class Trial {
public:
    explicit Trial(const TrialOptions& options)
        : options_(options),
          random_(options.seed),
          a_("a", account_, server_, 11),
          b_("b", account_, server_, 12) {
        // Started in the body, when the members are all built. The work guard keeps run() from
        // returning while no sync is queued.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Trial() {
        // Without the guard run() returns once its work is done, so the threads can be joined;
        // joining first would wait forever. The join must happen here, since destroying a thread
        // that is still joinable ends the program.
        work_.reset();
        for (auto& t : threads_) t.join();
    }

    TrialReport run() {
        // The devices are built even when the registration failed, so a failure is found here and
        // reported as a problem instead of running steps that cannot work.
        if (!account_made_ || !a_.ready() || !b_.ready()) {
            report_.problems.push_back("the two devices could not be set up");
            return std::move(report_);
        }
        for (step_ = 0; step_ < options_.steps; ++step_) random_step();
        // Faults not yet used and devices left offline would keep the two from settling, and from
        // here on a failed sync counts as a problem.
        server_.clear_injections();
        a_.online = b_.online = true;
        // Both settle without a user decision; every edit must then be in a vault
        // or in a conflict for review.
        settle("before the conflicts are resolved");
        check_every_write_kept();
        // The user resolves what is left; then both hold the same, and the service too.
        for (int round = 0; round < 4; ++round) {
            // Resolving makes new changes, and syncing them may raise further conflicts, so this
            // repeats, at most four times. The round that finds none still settles and then ends
            // the loop; what is left after four rounds is reported by check_converged().
            bool any = false;
            for (Device* device : {&a_, &b_}) {
                for (const auto& conflict : device->conflicts()) {
                    any = true;
                    resolve(*device, conflict);
                }
            }
            settle("after the conflicts were resolved");
            if (!any) break;
        }
        check_converged();
        report_.items = static_cast<int>(created_items_.size());
        report_.folders = static_cast<int>(created_folders_.size());
        return std::move(report_);
    }

private:
    template <class Awaitable>
    auto run_task(Awaitable task) {
        // Blocks the calling thread until an io_ thread has finished the task, so the trial's
        // operations do not overlap. get() also rethrows an exception the task ended with.
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

    // Both ends of the distribution are included, so pick(3) gives 0, 1 or 2. below must be at
    // least 1, so callers have to rule out an empty list first.
    int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }
    // chance(25) is true for the picks 0 to 24, so 25 times in 100.
    bool chance(int percent) { return pick(100) < percent; }
    Uuid next_id() {
        Uuid id;
        for (auto& byte : id.bytes) byte = static_cast<std::uint8_t>(random_());
        // Sets the version 4 and variant bits of a random UUID: a byte 0xff becomes 0x4f here and
        // 0xbf two bytes further on. The bytes come from the seeded generator, so the ids depend
        // on the seed.
        id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
        id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
        return id;
    }
    // No token is given out twice, so a value found anywhere points to the one write that made it.
    // check_every_write_kept() depends on that.
    std::string token() { return "t" + std::to_string(++tokens_); }
    std::string where(const Device& device) const {
        return device.name + " at step " + std::to_string(step_);
    }
    void trace(const Device& device, const std::string& what) const {
        if (options_.trace)
            std::fprintf(stderr, "[%d %s] %s\n", step_, device.name.c_str(), what.c_str());
    }
    void problem(std::string text) {
        // One cause can show up in many checks, so the report stops at 40 entries; later ones are
        // dropped silently.
        if (report_.problems.size() < 40) report_.problems.push_back(std::move(text));
    }

    template <class T>
    std::optional<T> any_of(const std::vector<T>& list) {
        // pick(0) would ask for an empty range, so an empty list gives nothing and draws no random
        // number.
        if (list.empty()) return std::nullopt;
        return list[static_cast<std::size_t>(pick(static_cast<int>(list.size())))];
    }

    void record(Device& device, const Uuid& item, const std::string& key, std::string value,
                std::string replaced, bool new_value = true) {
        writes_.push_back(
            {item, key, std::move(value), std::move(replaced), where(device), new_value});
    }
    // Every value of `before` that `after` changes is replaced knowingly.
    void record_changes(Device& device, const vault::VaultItem& before,
                        const vault::VaultItem& after, bool new_value = true) {
        // Goes over the keys of both sides, so that added and removed fields are logged as well.
        // Renaming t1 to t4 logs t4 replacing t1; removing a field that held t2 logs the absent
        // marker replacing t2.
        const Values old_values = values_of(before);
        const Values new_values = values_of(after);
        std::set<std::string> keys;
        for (const auto& [key, value] : old_values) keys.insert(key);
        for (const auto& [key, value] : new_values) keys.insert(key);
        for (const auto& key : keys) {
            const std::string was = value_at(old_values, key);
            const std::string now = value_at(new_values, key);
            if (was != now) record(device, after.id, key, now, was, new_value);
        }
    }

    // ---- The random operations.

    void random_step() {
        // The planned race below comes at steps 15, 45, 75 and 105 of a 120-step trial, without a
        // roll.
        Device& device = chance(50) ? a_ : b_;
        // The race of a rename and a deletion needs a folder both devices have, which
        // the random steps seldom leave: it is run on purpose now and then.
        if (step_ % 30 == 15) return rename_against_delete(device);
        // One roll from 0 to 99 against rising bounds: each branch gets the distance from the
        // bound before it, so edits, from 14 to 35, take 22 in 100. Raising one bound takes its
        // share from the branch after it.
        const int roll = pick(100);
        if (roll < 14) return create_item(device);
        if (roll < 36) return edit_item(device);
        if (roll < 42) return add_or_remove_field(device);
        if (roll < 49) return move_item(device);
        if (roll < 52) return toggle_favourite(device);
        if (roll < 57) return delete_item(device);
        if (roll < 60) return restore_item(device);
        if (roll < 66) {
            (void)create_folder(device);  // a refused place is no fault
            return;
        }
        if (roll < 69) return rename_folder(device);
        if (roll < 73) return move_folder(device);
        if (roll < 77) return delete_folder(device);
        if (roll < 79) return resolve_one(device);
        if (roll < 81) return rename_against_delete(device);
        if (roll < 84) {
            // The device stays offline, collecting changes it cannot sync, until a later roll of
            // this kind picks it again or run() ends the steps.
            device.online = !device.online;
            return;
        }
        // With the faults off, the rolls 84 to 87 go on to the sync below, which then gets 20 in
        // 100 instead of 16.
        if (roll < 88 && options_.faults) return inject_fault();
        sync(device, false);
    }

    std::optional<Uuid> live_folder(Device& device) {
        std::vector<Uuid> ids;
        for (const auto& folder : device.folders()) ids.push_back(folder.id);
        return any_of(ids);
    }

    // A given folder is used as it is; otherwise the item goes into a random folder in about 60 of
    // 100 cases, if the device has one.
    void create_item(Device& device, std::optional<Uuid> folder = std::nullopt) {
        auto item = vault::VaultItem::create(vault::ItemType::Login, SecretString(token()),
                                             device.session->clock()->now());
        item.id = next_id();
        auto section = vault::Section::create("main", "Details");
        // Part of the item's id goes into the field ids, which tells the fields of two items
        // apart, and the two prefixes tell the fields of one item apart.
        const std::string base = item.id.to_string().substr(0, 8);
        section.add_field(vault::Field::text("u-" + base, "Username", token()));
        section.add_field(vault::Field::password("p-" + base, "Password", token()));
        item.sections.push_back(std::move(section));
        item.folder_id = folder;
        if (!folder && chance(60)) item.folder_id = live_folder(device);
        if (!device.session->save_item(item)) {
            problem("saving a new item failed on " + where(device));
            return;
        }
        // Reached only after the save succeeded, so the log does not ask for an item that was not
        // stored. Each first value counts as replacing the absent marker.
        created_items_.insert(item.id);
        trace(device, "create item " + item.id.to_string() + " in " +
                          (item.folder_id ? item.folder_id->to_string() : "none"));
        for (const auto& [key, value] : values_of(item))
            record(device, item.id, key, value, kAbsent);
    }

    std::optional<vault::VaultItem> live_item(Device& device) {
        auto id = any_of(device.item_ids(false));
        if (!id) return std::nullopt;
        return device.item(*id);
    }

    void save(Device& device, const vault::VaultItem& before, const vault::VaultItem& after) {
        if (options_.trace) {
            std::string change;
            const Values old_values = values_of(before);
            for (const auto& [key, value] : values_of(after)) {
                if (value_at(old_values, key) != value) change += " " + key + "=" + value;
            }
            for (const auto& [key, value] : old_values) {
                if (!values_of(after).contains(key)) change += " " + key + " removed";
            }
            if (!change.empty()) trace(device, "edit " + after.id.to_string() + change);
        }
        // The log takes the change only once it is stored: a write logged for a refused save would
        // later look lost. before must be what the device showed just before, since its values
        // count as seen and given up.
        if (!device.session->save_item(after)) {
            problem("saving an item failed on " + where(device));
            return;
        }
        record_changes(device, before, after);
    }

    void edit_item(Device& device) {
        auto before = live_item(device);
        if (!before) return;
        vault::VaultItem after = *before;
        // The name is also taken when there is no field to edit, which add_or_remove_field() can
        // bring about by removing them one by one; pick() must not get 0.
        if (chance(25) || after.sections.empty() || after.sections[0].fields.empty()) {
            after.name = SecretString(token());
        } else {
            auto& fields = after.sections[0].fields;
            fields[static_cast<std::size_t>(pick(static_cast<int>(fields.size())))].value =
                SecretString(token());
        }
        save(device, *before, after);
    }

    void add_or_remove_field(Device& device) {
        auto before = live_item(device);
        if (!before || before->sections.empty()) return;
        vault::VaultItem after = *before;
        auto& fields = after.sections[0].fields;
        if (chance(50) && !fields.empty()) {
            fields.erase(fields.begin() + pick(static_cast<int>(fields.size())));
        } else {
            // The counter runs over both devices, so an id is not reused after its field is
            // removed, and the two devices cannot add different fields under one id.
            fields.push_back(vault::Field::text("x" + std::to_string(++fields_), "Extra", token()));
        }
        save(device, *before, after);
    }

    void move_item(Device& device) {
        auto before = live_item(device);
        if (!before) return;
        vault::VaultItem after = *before;
        // No folder comes about in two ways: the 25 in 100 that take the item out of its folder,
        // and a device that has no folders.
        after.folder_id = chance(75) ? live_folder(device) : std::nullopt;
        trace(device, "move item " + after.id.to_string() + " to " +
                          (after.folder_id ? after.folder_id->to_string() : "none"));
        save(device, *before, after);
    }

    void toggle_favourite(Device& device) {
        auto before = live_item(device);
        if (!before) return;
        vault::VaultItem after = *before;
        after.favorite = !after.favorite;
        trace(device, "favourite " + after.id.to_string() + (after.favorite ? " on" : " off"));
        save(device, *before, after);
    }

    void delete_item(Device& device) {
        // Deleting logs no write, since the values must still be found in the trash, where
        // check_every_write_kept() looks as well. With no live item the step does nothing.
        auto id = any_of(device.item_ids(false));
        if (id) trace(device, "delete item " + id->to_string());
        if (id && !device.session->delete_item(*id)) problem("deleting failed on " + where(device));
    }

    void restore_item(Device& device) {
        auto id = any_of(device.item_ids(true));
        if (id) trace(device, "restore item " + id->to_string());
        if (id && !device.session->restore_item(*id)) {
            problem("restoring failed on " + where(device));
        }
    }

    // Returns the id so that a caller can put an item into the folder, or nothing when the folder
    // was refused. With top_level set no parent is drawn.
    std::optional<Uuid> create_folder(Device& device, bool top_level = false) {
        storage::FolderRecord folder{
            .id = next_id(),
            .name = token(),
            .parent_id = !top_level && chance(50) ? live_folder(device) : std::nullopt,
            .created_at = device.session->clock()->now()};
        // The tree rules may refuse the place; that is not a fault.
        if (!device.db([&](storage::Database& d) { return d.create_folder(folder); })) {
            return std::nullopt;
        }
        created_folders_.insert(folder.id);
        trace(device, "create folder " + folder.id.to_string() + " in " +
                          (folder.parent_id ? folder.parent_id->to_string() : "none"));
        return folder.id;
    }

    void rename_folder(Device& device) {
        auto id = live_folder(device);
        if (!id) return;
        const std::string name = token();
        trace(device, "rename folder " + id->to_string());
        (void)device.db([&](storage::Database& d) { return d.rename_folder(*id, name); });
    }

    void move_folder(Device& device) {
        const auto folders = device.folders();
        auto moved = any_of(folders);
        if (!moved) return;
        const std::optional<Uuid> parent = chance(70) ? live_folder(device) : std::nullopt;
        trace(device, "move folder " + moved->id.to_string() + " to " +
                          (parent ? parent->to_string() : "none"));
        // Refused places (into itself, below its own sub-folder, too deep) are fine.
        (void)device.db(
            [&](storage::Database& d) { return d.update_folder(moved->id, moved->name, parent); });
    }

    void delete_folder(Device& device) {
        auto id = live_folder(device);
        if (id) delete_folder(device, *id);
    }

    void delete_folder(Device& device, const Uuid& id) {
        trace(device, "delete folder " + id.to_string());
        if (!core::session::delete_folder(*device.session, id)) {
            problem("deleting a folder failed on " + where(device));
        }
    }

    // Judged by what each device lists at the moment, so a folder counts only after a sync has
    // brought it to both and while neither has deleted it.
    std::optional<Uuid> shared_folder(Device& one, Device& other) {
        std::set<Uuid> theirs;
        for (const auto& folder : other.folders()) theirs.insert(folder.id);
        std::vector<Uuid> shared;
        for (const auto& folder : one.folders()) {
            if (theirs.contains(folder.id)) shared.push_back(folder.id);
        }
        return any_of(shared);
    }

    // One device renames a folder that both have while the other deletes it, before
    // either syncs: the rename keeps the folder alive at the service, and the items the
    // deleting device moved out must stay out with their columns as sealed. Without a
    // folder both have, one is made here with an item in it and synced to both first
    // (offline or refused syncs leave the case for a later step).
    void rename_against_delete(Device& device) {
        Device& other = &device == &a_ ? b_ : a_;
        auto id = shared_folder(device, other);
        if (!id) {
            // Made at the top level so that it does not depend on a parent which the other device
            // may not have.
            const auto made = create_folder(device, true);
            if (!made) return;
            create_item(device, made);
            // The order carries the folder over: the first sync pushes it, the second pulls it.
            // Either may fail, so the folder lists are compared again instead of relying on the
            // results.
            sync(device, false);
            sync(other, false);
            id = shared_folder(device, other);
            if (!id) return;
        }
        // Counted only here, past the early returns, so the number tells how often both devices
        // really had the folder when the race began.
        ++report_.renames_against_deletes;
        const std::string name = token();
        trace(device, "rename folder " + id->to_string() + " against its deletion");
        if (!device.db([&](storage::Database& d) { return d.rename_folder(*id, name); })) {
            problem("renaming a folder failed on " + where(device));
        }
        delete_folder(other, *id);
    }

    void resolve_one(Device& device) {
        auto conflicts = device.conflicts();
        if (conflicts.empty()) return;
        resolve(device,
                conflicts[static_cast<std::size_t>(pick(static_cast<int>(conflicts.size())))]);
    }

    // The user's choice: the dropped side's values are replaced knowingly.
    void resolve(Device& device, const Device::ConflictSides& conflict) {
        // With no remote side to take, only the local one can be kept.
        const bool keep_local = chance(50) || !conflict.remote;
        // Read before the resolution, which may change the row. The item may have been edited
        // since the conflict arose, so what the row holds now is preferred and conflict.local is
        // the fallback.
        auto current = device.item(conflict.id);
        const std::optional<vault::VaultItem>& kept =
            keep_local ? (current ? current : conflict.local) : conflict.remote;
        const std::optional<vault::VaultItem>& dropped = keep_local ? conflict.remote : current;
        auto done = device.manager->resolve_conflict_if_unchanged(
            conflict.id.to_string(), keep_local ? "local" : "remote", std::nullopt, std::nullopt);
        if (!done) {
            problem("resolving a conflict failed on " + where(device) + ": " +
                    done.error().message());
            return;
        }
        ++report_.conflicts_resolved;
        trace(device, std::string("resolve ") + conflict.id.to_string() +
                          (keep_local ? " keeping local" : " taking remote"));
        // Example: the device has t7, the remote side t9, and remote is taken. The log gets t9
        // replacing t7, marked as no new value: t7 may now be gone, and this entry does not ask
        // for t9, as the write that first made it already does.
        if (dropped && kept) record_changes(device, *dropped, *kept, false);
        // Both sides of the row were shown: what neither keeps was seen and dropped.
        if (conflict.local && kept) record_changes(device, *conflict.local, *kept, false);
    }

    void inject_fault() {
        Injection injection;
        // The first three kinds wait at the service for a matching request, so they strike a later
        // sync of either device; run() clears those still unused. The last one leaves the requests
        // alone and makes the access tokens expire.
        switch (pick(4)) {
            case 0:  // the push lands, its answer is lost
                injection.drop_connection = true;
                server_.inject(Route::SyncPush, injection);
                break;
            case 1:
                injection.drop_connection = true;
                server_.inject(Route::SyncPull, injection);
                break;
            case 2:
                injection.status = 500;
                injection.body = R"({"message":"try later"})";
                server_.inject(pick(2) == 0 ? Route::SyncPush : Route::SyncPull, injection);
                break;
            default:
                // A failure this brings is not among those sync() explains, unless it shows as a
                // network error, so the client has to get over an expired token by itself.
                server_.expire_access_tokens();
                break;
        }
    }

    // A sync; with the faults on, failures they explain are expected.
    bool sync(Device& device, bool settling) {
        if (!device.online) return false;
        // Failed attempts are counted too; those of an offline device are not.
        ++report_.syncs;
        auto outcome = run_task(core::sync::sync(*device.manager, pool_));
        trace(device, outcome ? "sync: pushed " + std::to_string(outcome->items_pushed) +
                                    ", pulled " + std::to_string(outcome->pull.items_received) +
                                    ", merged " + std::to_string(outcome->auto_merged) +
                                    ", conflicts " + std::to_string(outcome->conflicts) +
                                    ", folders " + std::to_string(outcome->pull.folders_received)
                              : "sync failed: " + outcome.error().message());
        if (outcome) {
            // Checked after each successful sync, because a later merge or resolution could remove
            // such a conflict before the end of the trial.
            check_no_identical_conflict(device);
            return true;
        }
        const auto& error = outcome.error();
        const std::string message = error.message();
        // While settling no failure is excused, as run() has cleared the injected faults by then.
        // Before that, network errors and a status 500 on a push or pull pass, and another error
        // is a problem. The HTTP failures are known by the start of their message, so a change of
        // that text has to be made here as well.
        const bool explained = !settling && (error.kind() == core::CoreError::Kind::Network ||
                                             message.starts_with("Sync push HTTP 500") ||
                                             message.starts_with("Sync pull HTTP 500"));
        if (explained) {
            ++report_.failed_syncs;
        } else {
            problem("sync on " + where(device) + " failed: " + message);
        }
        return false;
    }

    // Syncs both until a round brings nothing new.
    void settle(const std::string& when) {
        for (int round = 0; round < 8; ++round) {
            // Both sync twice in a round: the second turn lets a fetch what b pushed, and b fetch
            // what a made of it. An unchanged service revision over four successful syncs means
            // that nothing new was pushed. Eight rounds without that count as not settling.
            const auto before = server_.vault(account_.email);
            bool fine = true;
            // sync() stands first so that it runs even after an earlier one failed; the other way
            // round && would skip it.
            for (Device* device : {&a_, &b_, &a_, &b_}) fine = sync(*device, true) && fine;
            const auto after = server_.vault(account_.email);
            if (fine && before && after && before->revision == after->revision) return;
        }
        problem("the two devices did not settle " + when);
    }

    // ---- The checks.

    // Nothing to review in a conflict whose two sides are the same.
    void check_no_identical_conflict(Device& device) {
        for (const auto& conflict : device.conflicts()) {
            // The deletion marks are compared too: the same content deleted on one side and live
            // on the other is a real choice. A conflict that lacks one side is passed over.
            if (conflict.local && conflict.remote &&
                conflict.local_deleted == conflict.remote_deleted &&
                core::sync::merge::same_state(*conflict.local, *conflict.remote)) {
                problem("a conflict with identical sides for item " + conflict.id.to_string() +
                        " on " + where(device));
            }
        }
    }

    void check_every_write_kept() {
        // Where each value can still be found: in a vault (the item itself, live or in
        // the trash) or in a conflict waiting for review.
        std::map<std::pair<Uuid, std::string>, std::set<std::string>> found;
        std::set<std::pair<Uuid, std::string>> absent_somewhere;
        // Collects one copy of an item. A removal leaves no value to find, so it is proved by a
        // copy without the key; the keys are taken from the log because a copy cannot name what it
        // lacks.
        const auto add = [&](const vault::VaultItem& item) {
            const Values values = values_of(item);
            for (const auto& [key, value] : values) found[{item.id, key}].insert(value);
            for (const auto& write : writes_) {
                if (write.item == item.id && !values.contains(write.key))
                    absent_somewhere.insert({item.id, write.key});
            }
        };
        for (Device* device : {&a_, &b_}) {
            for (const auto& id : created_items_) {
                if (auto item = device->item(id)) add(*item);
            }
            for (const auto& conflict : device->conflicts()) {
                if (conflict.local) add(*conflict.local);
                if (conflict.remote) add(*conflict.remote);
            }
        }
        // A value some later write replaced, seeing it, was given up knowingly.
        std::map<std::tuple<Uuid, std::string, std::string>, std::size_t> last_replaced;
        // Later entries overwrite earlier ones, so the map ends with the last write that replaced
        // each value.
        for (std::size_t i = 0; i < writes_.size(); ++i) {
            const auto& write = writes_[i];
            last_replaced[{write.item, write.key, write.replaced}] = i;
        }
        for (std::size_t i = 0; i < writes_.size(); ++i) {
            const auto& write = writes_[i];
            if (!write.new_value) continue;
            const auto later = last_replaced.find({write.item, write.key, write.value});
            // Example: write 5 sets a name to t7 and write 9 replaces t7 with t8. Write 5 is then
            // excused, as 9 is greater than 5, and t8 must be found. Comparing positions matters
            // for removals: the absent marker was also replaced when the field was first made,
            // before the removal, and that must not excuse it.
            if (later != last_replaced.end() && later->second > i) continue;
            if (write.value == kAbsent) {
                if (absent_somewhere.contains({write.item, write.key})) continue;
            } else if (found[{write.item, write.key}].contains(write.value)) {
                continue;
            }
            if (options_.trace) {
                for (Device* device : {&a_, &b_}) {
                    if (auto item = device->item(write.item)) {
                        std::string all;
                        for (const auto& [k, v] : values_of(*item)) all += " " + k + "=" + v;
                        std::fprintf(stderr, "  %s has%s\n", device->name.c_str(), all.c_str());
                    }
                    for (const auto& conflict : device->conflicts()) {
                        if (conflict.id != write.item) continue;
                        for (const auto* side : {&conflict.local, &conflict.remote}) {
                            std::string all = *side ? "" : " (unreadable)";
                            if (*side) {
                                for (const auto& [k, v] : values_of(**side))
                                    all += " " + k + "=" + v;
                            }
                            std::fprintf(stderr, "  %s conflict side%s\n", device->name.c_str(),
                                         all.c_str());
                        }
                    }
                }
            }
            problem("the write of " + write.key + " = " + write.value + " to item " +
                    write.item.to_string() + " (" + write.where +
                    ") is in neither vault nor in a conflict");
        }
    }

    // Expects both devices to be settled and their conflicts resolved. The devices are compared
    // with each other first and then one of them with the service, which covers both when the
    // first part finds no difference.
    void check_converged() {
        for (Device* device : {&a_, &b_}) {
            if (const auto left = device->pending(); left != 0) {
                problem(device->name + " still has " + std::to_string(left) + " changes to push");
            }
            if (const auto open = device->conflicts(); !open.empty()) {
                problem(device->name + " still has " + std::to_string(open.size()) + " conflicts");
            }
        }
        for (const bool trash : {false, true}) {
            const auto on_a = a_.item_ids(trash);
            // The lists must match in order as well. When they differ, the comparison item by item
            // is skipped for this list, so one missing item does not fill the report.
            if (on_a != b_.item_ids(trash)) {
                problem(std::string("the two devices list different ") +
                        (trash ? "trashed" : "live") + " items");
                continue;
            }
            for (const auto& id : on_a) {
                // created_items_ holds the ids stored on either device, so an id that came from
                // somewhere else shows up here.
                if (!created_items_.contains(id)) problem("an item nobody made: " + id.to_string());
                auto one = a_.item(id);
                auto two = b_.item(id);
                if (!one || !two || !core::sync::merge::same_state(*one, *two)) {
                    problem("item " + id.to_string() + " differs between the two devices");
                }
            }
        }
        const auto folders_a = a_.folders();
        const auto folders_b = b_.folders();
        if (folders_a.size() != folders_b.size()) {
            problem("the two devices have " + std::to_string(folders_a.size()) + " and " +
                    std::to_string(folders_b.size()) + " folders");
        } else {
            // Compares by position, so both lists must come in the same order; another order would
            // be reported as differing folders. The sizes are equal here, which keeps the index
            // within both.
            for (std::size_t i = 0; i < folders_a.size(); ++i) {
                const auto& x = folders_a[i];
                const auto& y = folders_b[i];
                if (x.id != y.id || x.name != y.name || x.parent_id != y.parent_id) {
                    const auto parent = [](const storage::FolderRecord& f) {
                        return f.parent_id ? f.parent_id->to_string() : std::string("none");
                    };
                    problem("folder " + x.id.to_string() + " differs between the two devices: " +
                            x.name + " in " + parent(x) + " and " + y.name + " in " + parent(y));
                }
            }
        }
        for (Device* device : {&a_, &b_}) check_columns_as_sealed(*device);
        check_service(folders_a);
    }

    // Every row's folder column is its sealed item's folder, whether that folder lives
    // or not: the column is written from the sealed item, never apart from it.
    void check_columns_as_sealed(Device& device) {
        for (const bool trash : {false, true}) {
            for (const auto& id : device.item_ids(trash)) {
                // Uses the stored row instead of item(), which shows a folder that is gone as
                // none: a column that lost its folder could not be told apart there.
                const auto row = device.row(id);
                if (!row) continue;
                const auto sealed = device.open(row->enc_item_key, row->data);
                if (!sealed) {
                    problem("the row of item " + id.to_string() + " on " + device.name +
                            " does not open");
                } else if (sealed->folder_id != row->folder_id) {
                    problem("the row of item " + id.to_string() + " on " + device.name +
                            " names folder " + folder_text(row->folder_id) + ", its sealed copy " +
                            folder_text(sealed->folder_id));
                }
            }
        }
    }

    static std::string folder_text(const std::optional<Uuid>& folder) {
        return folder ? folder->to_string() : std::string("none");
    }

    // The service holds what the devices show: each item with the same deletion mark
    // and favourite in its envelope, the sealed copy's folder there too, and the same
    // folders.
    void check_service(const std::vector<storage::FolderRecord>& folders) {
        const auto vault = server_.vault(account_.email);
        if (!vault) {
            problem("the service's vault could not be read");
            return;
        }
        std::map<Uuid, const StoredItem*> stored;
        // Holds pointers into vault->items, so vault must outlive the map and stay unchanged.
        for (const auto& item : vault->items) stored[item.id] = &item;
        std::set<Uuid> live_ids;
        for (const auto& folder : folders) live_ids.insert(folder.id);
        for (const bool trash : {false, true}) {
            for (const auto& id : a_.item_ids(trash)) {
                const auto found = stored.find(id);
                auto shown = a_.item(id);
                if (found == stored.end() || !shown) {
                    problem("item " + id.to_string() + " never reached the service");
                    continue;
                }
                const StoredItem& copy = *found->second;
                // The two folder steps below depend on their order. Say the item is sealed in
                // folder F and F was deleted: the envelope must still name F, so it is compared
                // first. Only then is the folder cleared, because the devices show that item with
                // none and same_state() would otherwise see a difference.
                auto sealed = a_.open(copy.enc_item_key, copy.data);
                std::string differences;
                // trash says which list of the device the item came from, so it is the deletion
                // mark expected at the service.
                if (copy.deleted != trash) differences += " deletion";
                if (copy.favorite != shown->favorite) differences += " favourite";
                // The envelope's folder is the sealed copy's, whether that folder lives or not.
                if (sealed && copy.folder_id != sealed->folder_id) {
                    differences += " folder (envelope " + folder_text(copy.folder_id) +
                                   ", sealed " + folder_text(sealed->folder_id) + ")";
                }
                // Shown as the devices show it: a folder gone from the vault is none.
                if (sealed && sealed->folder_id && !live_ids.contains(*sealed->folder_id)) {
                    sealed->folder_id.reset();
                }
                if (!sealed) {
                    differences += " unreadable";
                } else if (!core::sync::merge::same_state(*sealed, *shown)) {
                    differences += " content";
                    if (sealed->folder_id != shown->folder_id) differences += " (sealed folder)";
                }
                if (!differences.empty()) {
                    problem("the service's copy of item " + id.to_string() +
                            " differs from the devices' in" + differences);
                }
            }
        }
        std::map<Uuid, const StoredFolder*> live;
        for (const auto& folder : vault->folders) {
            if (!folder.deleted) live[folder.id] = &folder;
        }
        // The count finds folders that are live at the service but unknown to the devices; the
        // loop below goes over the devices' folders and would miss them.
        if (live.size() != folders.size()) {
            problem("the service has " + std::to_string(live.size()) +
                    " live folders, the devices " + std::to_string(folders.size()));
        }
        for (const auto& folder : folders) {
            const auto found = live.find(folder.id);
            if (found == live.end()) {
                problem("folder " + folder.id.to_string() + " never reached the service");
                continue;
            }
            // The service holds the name encrypted under the account's symmetric key. A name that
            // does not decrypt counts as a different one.
            auto name = crypto::aead::decrypt(account_.symmetric_key, found->second->name);
            const bool same_name = name && std::string(reinterpret_cast<const char*>(name->data()),
                                                       name->size()) == folder.name;
            if (!same_name || found->second->parent_id != folder.parent_id) {
                problem("the service's copy of folder " + folder.id.to_string() +
                        " differs from the devices'");
            }
        }
    }

    TrialOptions options_;
    std::mt19937_64 random_;
    TestServer server_;
    testing::SyncAccount account_;
    // Registers the account as a side effect of its initialisation, which therefore has to stay
    // between the account and the devices: moved below a_ and b_, it would run after they were
    // built.
    bool account_made_ = account_.register_with(server_);
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
    asio::thread_pool pool_{2};
    Device a_;
    Device b_;

    int step_ = 0;
    std::uint64_t tokens_ = 0;
    std::uint64_t fields_ = 0;
    std::set<Uuid> created_items_;
    std::set<Uuid> created_folders_;
    // In the order of the steps over both devices; check_every_write_kept() takes the position in
    // this list as the time of a write.
    std::vector<Write> writes_;
    TrialReport report_;
};

}  // namespace

// Builds a new service, account and pair of devices for each call, so one trial hands no vault or
// log on to the next.
TrialReport run_trial(const TrialOptions& options) {
    Trial trial(options);
    return trial.run();
}

}  // namespace corvane::cloud::trial

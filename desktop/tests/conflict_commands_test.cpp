// The conflict review commands through the dispatcher, over a real vault with
// sealed items and stored conflicts.
#include <gtest/gtest.h>

#include <string>

#include "core/session/session_handle.hpp"
#include "core/session/v1_key_material.hpp"
#include "core/sync/sync_manager.hpp"
#include "crypto/key_hierarchy.hpp"
#include "desktop/testing/command_harness.hpp"
#include "vault/item.hpp"

namespace corvane::desktop {
namespace {
namespace conflict_commands_test {

using testing::CommandHarness;

// 08:15:30.25 UTC on 1 May 2024: 29,730 seconds after midnight plus 250,000,000 nanoseconds.
// `local_shown` is this same instant as text, so the two must change together.
constexpr common::Timestamp kLocalTime{1'714'551'330, 250'000'000};

// Each test unlocks a vault, stores one conflict through store_conflict() and then talks to it
// only by command name and JSON, as the frontend would. `local` and `remote` keep the sealed rows,
// so id() is meaningful only after store_conflict().
class ConflictCommands : public CommandHarness {
protected:
    void unlock() {
        open_vault();
        core::session::V1KeyMaterial material;
        material.key_generation = 1;
        // The keys are random for each test, so sealed rows can't be written down as constants;
        // seal() has to make them in the unlocked session.
        material.vault_key = crypto::VaultKey::generate().value();
        state_->session()->set_v1_keys(std::move(material));
        auto unlocked = state_->session()->unlock_with_session(
            crypto::UnlockedSession(crypto::SymmetricKey::generate().value()));
        ASSERT_TRUE(unlocked) << unlocked.error().message();
    }

    vault::VaultItem item(std::string_view name, std::string_view password,
                          std::string_view notes_field) const {
        auto it = vault::VaultItem::create(vault::ItemType::Login, common::SecretString(name),
                                           clock_->now());
        // The id is fixed so that two calls describe the same item, which lets one result act as
        // the local row and another as its remote copy.
        it.id = common::Uuid::parse("6f1c2a9e-0b7d-4c3e-9a51-2d8e4f6b7c10").value();
        auto section = vault::Section::create("main", "Main");
        section.add_field(vault::Field::text("user", "Username", "ada"));
        section.add_field(vault::Field::password("pw", "Password", password));
        // The memo is the third field, and store_conflict() reaches it as fields[2]; a field added
        // before it would shift that index.
        section.add_field(vault::Field::text("memo", "Memo", notes_field));
        it.sections.push_back(std::move(section));
        it.updated_at = kLocalTime;
        return it;
    }

    storage::VaultItemRecord seal(const vault::VaultItem& it,
                                  const storage::VaultItemRecord* key_row = nullptr) {
        const auto json = vault::serialize(it);
        std::optional<std::span<const std::uint8_t>> wrapped;
        // With a `key_row`, its wrapped item key goes into the encryption; without one, none is
        // given. The row must have enc_item_key set, since it is dereferenced unchecked, and the
        // span only borrows the row's bytes for the call.
        if (key_row != nullptr) wrapped = *key_row->enc_item_key;
        auto sealed = state_->session()->encrypt_item_payload(wrapped, json.bytes());
        EXPECT_TRUE(sealed);
        return {.id = it.id,
                .data = sealed->data,
                .revision = 2,
                .updated_at = it.updated_at,
                .deleted = false,
                .folder_id = std::nullopt,
                .favorite = false,
                .enc_item_key = sealed->enc_item_key};
    }

    template <class Body>
    void db(Body&& body) {
        // The body's answer comes back through with_db, and the assertion prints its error
        // message, so a setup step that fails is seen here and not as a puzzling mismatch later.
        auto done = state_->session()->with_db(std::forward<Body>(body));
        ASSERT_TRUE(done) << done.error().message();
    }

    // A local row and a remote copy that differ in one password and one long memo,
    // with the memo's label renamed remotely.
    void store_conflict(bool remote_deleted = false) {
        // 200 characters make the memo longer than the 80 that a preview shows, so the cut is
        // exercised. The local row is sealed first because the remote copy is sealed with its key.
        local = seal(item("Mail", "hunter2", std::string(200, 'l')));
        db([&](storage::Database& d) { return d.upsert_item(local); });
        auto remote_item = item("Mail (server)", "correct-horse", std::string(200, 'r'));
        // Only the label changes; the field keeps its id "memo". The list is therefore expected to
        // show one changed field under the remote label, not one removed and one added.
        remote_item.sections[0].fields[2].label = "Memo (server)";
        remote = seal(remote_item, &local);
        db([&](storage::Database& d) {
            // The remote side gets its own time, 08:16:40 UTC, and is a favourite while the local
            // row is not, so the listing shows whether each value was taken from the right side.
            return d.insert_conflict(local.id, local.data, remote.data, *remote.enc_item_key, 7,
                                     common::Timestamp{1'714'551'400, 0}, remote_deleted,
                                     std::nullopt, true, detected);
        });
    }

    std::string id() const { return local.id.to_string(); }

    storage::VaultItemRecord local;
    storage::VaultItemRecord remote;
    // The row stores this text, and the commands must be sent the same instant before they act on
    // the conflict.
    const std::string detected = "2024-05-01T08:20:00.000000Z";
    const std::string local_shown = "2024-05-01T08:15:30.250000Z";
};

TEST_F(ConflictCommands, ListsEachConflictWithHiddenSecretsAndShortPreviews) {
    unlock();
    // An empty vault gives an empty array, so the entry compared below can come only from
    // store_conflict().
    EXPECT_EQ(run("get_conflicts").json, "[]");
    store_conflict();
    // A preview is the first 80 of the 200 characters followed by "...", for example 80 times 'l'
    // and three dots.
    const std::string l80(80, 'l');
    const std::string r80(80, 'r');
    // The user name is equal on both sides and so is absent from field_changes; the password is
    // listed as changed but with both values null. The raw strings that hold "(server)" need the
    // delimiter j, because the )" in that text would end a plain one.
    EXPECT_EQ(
        run("get_conflicts").json,
        R"([{"item_id":")" + id() + R"(","detected_at":")" + detected +
            R"(","remote_metadata_complete":true,"remote_content_verified":true,)"
            R"("local_resolution_ready":true,)"
            R"("local":{"name":"Mail","item_type":"login","updated_at":")" +
            local_shown +
            R"(","deleted":false,"favorite":false,"folder_id":null},)"
            R"j("remote":{"name":"Mail (server)","item_type":"login",)j"
            R"("updated_at":"2024-05-01T08:16:40+00:00","deleted":false,"favorite":true,)"
            R"("folder_id":null},"field_changes":[)"
            R"j({"label":"Memo (server)","field_type":"text","sensitive":false,"local_value":")j" +
            l80 + R"(...","remote_value":")" + r80 +
            R"(...","local_present":true,"remote_present":true},)"
            R"({"label":"Password","field_type":"password","sensitive":true,"local_value":null,)"
            R"("remote_value":null,"local_present":true,"remote_present":true}],)"
            R"("notes_changed":false,"tags_changed":false,"preview_error":false}])");

    // Revealed in full, while the conflict and the local row are the ones shown.
    const std::string args = R"({"itemId":")" + id() + R"(","expectedDetectedAt":")" + detected +
                             R"(","expectedLocalUpdatedAt":")" + local_shown + R"("})";
    // The request names the conflict's time and the local row's time as the list showed them; both
    // must still match. In return the memo comes uncut and the password readable.
    const auto revealed = run("reveal_conflict_fields", args);
    ASSERT_TRUE(revealed.ok()) << revealed.json;
    EXPECT_NE(revealed.json.find(std::string(200, 'l')), std::string::npos);
    EXPECT_NE(revealed.json.find(R"("local_value":"hunter2","remote_value":"correct-horse")"),
              std::string::npos);
    // The same instants written in another offset and precision.
    EXPECT_EQ(
        run("reveal_conflict_fields", R"({"itemId":")" + id() +
                                          R"(","expectedDetectedAt":"2024-05-01T10:20:00+02:00",)"
                                          R"("expectedLocalUpdatedAt":"2024-05-01T08:15:30.25Z"})")
            .json,
        revealed.json);
}

TEST_F(ConflictCommands, LegacyRowsAndRemoteDeletionsAreStillListed) {
    unlock();
    // A remote deletion still counts as verified content, but it has no name or type to show, and
    // its fields are reported as not present remotely.
    store_conflict(true);
    auto listed = run("get_conflicts").json;
    EXPECT_NE(listed.find(R"("remote":{"name":null,"item_type":null,)"), std::string::npos);
    EXPECT_NE(listed.find(R"("remote_content_verified":true)"), std::string::npos);
    EXPECT_NE(listed.find(R"("remote_present":false)"), std::string::npos);
    EXPECT_NE(listed.find(R"("preview_error":false)"), std::string::npos);

    // A row recorded before the remote columns existed.
    db([&](storage::Database& d) {
        // The statement has no WHERE clause and changes every conflict; that is enough here, where
        // exactly one is stored.
        return d.execute(
            "UPDATE sync_conflicts SET remote_metadata_complete = 0, "
            "remote_revision = NULL, remote_deleted = 0");
    });
    listed = run("get_conflicts").json;
    // Clearing the metadata turns all three flags false together and makes the whole remote object
    // null, yet this is not reported as a preview error.
    EXPECT_NE(listed.find(R"("remote_metadata_complete":false,"remote_content_verified":false,)"
                          R"("local_resolution_ready":false)"),
              std::string::npos);
    EXPECT_NE(listed.find(R"("remote":null)"), std::string::npos);
    EXPECT_NE(listed.find(R"("preview_error":false)"), std::string::npos);
    // Nothing readable remotely: the reveal refuses.
    const auto refused =
        run("reveal_conflict_fields",
            R"({"itemId":")" + id() + R"(","expectedDetectedAt":")" + detected + R"("})");
    // The detection time sent is the right one, so the refusal is about the unverifiable copy and
    // has the code invalid_input, not sync_conflict.
    EXPECT_EQ(refused.json,
              R"({"code":"invalid_input","message":"A conflict copy cannot be verified."})");
    // Keeping the remote copy of such a row is refused; the local one needs a revision.
    EXPECT_EQ(run("resolve_conflict", R"({"itemId":")" + id() + R"(","keep":"remote"})").json,
              R"({"code":"internal","message":"remote conflict metadata is incomplete; keep )"
              R"(local or sync again"})");
}

TEST_F(ConflictCommands, RevealAndResolveRefuseWhatChangedSinceItWasShown) {
    unlock();
    store_conflict();
    struct Case {
        std::string body;
        std::string answer;
    };
    // Each row is wrong in one value only. The first is one second before the stored 08:20:00; the
    // second has the right detection time but 08:00:00 for a local row of 08:15:30.25. The
    // differing messages show which check refused.
    const Case reveal_cases[] = {
        {R"({"itemId":")" + id() + R"(","expectedDetectedAt":"2024-05-01T08:19:59.000000Z"})",
         R"({"code":"sync_conflict","message":"Conflict changed. Refresh and compare again."})"},
        {R"({"itemId":")" + id() + R"(","expectedDetectedAt":")" + detected +
             R"(","expectedLocalUpdatedAt":"2024-05-01T08:00:00.000000Z"})",
         R"({"code":"sync_conflict","message":"Local item changed. Refresh and compare again."})"},
    };
    for (const Case& c : reveal_cases) {
        EXPECT_EQ(run("reveal_conflict_fields", c.body).json, c.answer) << c.body;
    }
    // The detection time is required for a reveal. Resolving accepts a request without it, as the
    // calls below do.
    EXPECT_FALSE(run("reveal_conflict_fields", R"({"itemId":")" + id() + R"("})").ok());

    {
        // The lock is held only inside this block. If it lasted longer, the later resolve calls
        // would all get the "in progress" answer instead of their own.
        auto held = state_->sync_manager()->sync_mutex().try_lock();
        EXPECT_EQ(run("resolve_conflict", R"({"itemId":")" + id() + R"(","keep":"remote"})").json,
                  R"({"code":"invalid_input","message":"Invalid input: Cloud sync is in )"
                  R"(progress. Retry conflict resolution when it finishes."})");
    }
    // The first row sends midnight for a conflict detected at 08:20; the second shows that `keep`
    // is matched with its case, so "Local" is not "local".
    const Case resolve_cases[] = {
        {R"({"itemId":")" + id() +
             R"(","keep":"remote","expectedDetectedAt":"2024-05-01T00:00:00Z"})",
         R"({"code":"sync_conflict","message":"Sync conflict: item )" + id() + R"("})"},
        {R"({"itemId":")" + id() + R"(","keep":"Local"})",
         R"({"code":"internal","message":"invalid conflict resolution 'Local' (expected )"
         R"j('local' or 'remote')"})j"},
    };
    for (const Case& c : resolve_cases) EXPECT_EQ(run("resolve_conflict", c.body).json, c.answer);
    // After all the refusals the conflict must still be there. The search for "[]" works because
    // this entry has changed fields; an entry with an empty field_changes array would also contain
    // that text.
    EXPECT_EQ(run("get_conflicts").json.find("[]"), std::string::npos);

    // The displayed times are the ones the resolution compares.
    EXPECT_EQ(run("resolve_conflict", R"({"itemId":")" + id() +
                                          R"(","keep":"remote","expectedDetectedAt":")" + detected +
                                          R"(","expectedLocalUpdatedAt":")" + local_shown + R"("})")
                  .json,
              "null");
    // A successful resolution removes the conflict from the list.
    EXPECT_EQ(run("get_conflicts").json, "[]");
}

// No vault is unlocked here. The same message comes with the code "internal" from the list and
// "session_locked" from the other two, and the lock is reported even though "x" is no valid time.
TEST_F(ConflictCommands, ALockedVaultFailsAsEachCommandReportsIt) {
    EXPECT_EQ(run("get_conflicts").json, R"({"code":"internal","message":"Not unlocked"})");
    EXPECT_EQ(run("reveal_conflict_fields",
                  R"({"itemId":"6f1c2a9e-0b7d-4c3e-9a51-2d8e4f6b7c10","expectedDetectedAt":"x"})")
                  .json,
              R"({"code":"session_locked","message":"Not unlocked"})");
    EXPECT_EQ(run("resolve_conflict",
                  R"({"itemId":"6f1c2a9e-0b7d-4c3e-9a51-2d8e4f6b7c10","keep":"local"})")
                  .json,
              R"({"code":"session_locked","message":"Not unlocked"})");
}

}  // namespace conflict_commands_test
}  // namespace
}  // namespace corvane::desktop

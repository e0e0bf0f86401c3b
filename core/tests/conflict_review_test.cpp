// The conflict review over a real vault with sealed items and stored conflicts: the
// listing as the interface receives it, the full fields while the conflict is unchanged,
// and the refusals once it changed.
#include "core/sync/conflict_review.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/json/codec.hpp"
#include "common/json/writer.hpp"
#include "core/sync/sync_manager.hpp"
#include "core/tests/unlocked_vault_fixture.hpp"
#include "vault/item.hpp"

namespace corvane::core::sync {
namespace {
namespace conflict_review_test {

// This is 2024-05-01 08:15:30.25 UTC, the instant that local_shown spells out.
constexpr common::Timestamp kLocalTime{1'714'551'330, 250'000'000};

// Gives the JSON text of a value through its codec, the form in which the tests compare results.
template <class T>
std::string json_of(const T& value) {
    common::json::Writer writer;
    common::json::Codec<T>::write(writer, value);
    // The view points into a temporary that ends with this statement, so the text is copied out.
    return std::string(writer.take_secret().view());
}

class ConflictReviewTest : public core::testing::UnlockedVaultTest {
protected:
    void SetUp() override {
        UnlockedVaultTest::SetUp();
        // The session belongs to the fixture, so the shared pointer gets a deleter that does
        // nothing; a normal one would destroy the session a second time.
        manager = SyncManager::with_client(
            std::shared_ptr<session::SessionHandle>(&session, [](session::SessionHandle*) {}),
            rest::unavailable_transport());
    }

    // Builds a login with a fixed id, so that two calls give two versions of the same item. The
    // order of the fields matters: store_conflict reaches the memo by its index, 2.
    static vault::VaultItem item(std::string_view name, std::string_view password,
                                 std::string_view notes_field) {
        auto it = vault::VaultItem::create(vault::ItemType::Login, common::SecretString(name),
                                           common::SystemClock().now());
        it.id = common::Uuid::parse("6f1c2a9e-0b7d-4c3e-9a51-2d8e4f6b7c10").value();
        auto section = vault::Section::create("main", "Main");
        section.add_field(vault::Field::text("user", "Username", "ada"));
        section.add_field(vault::Field::password("pw", "Password", password));
        section.add_field(vault::Field::text("memo", "Memo", notes_field));
        it.sections.push_back(std::move(section));
        // Replaces the current time given at creation, so that the listing can be compared as
        // exact text.
        it.updated_at = kLocalTime;
        return it;
    }

    // Encrypts an item into a row ready to store. With key_row, the wrapped key of that row is
    // passed on, which is how the remote copy is tied to the key of the local one; key_row must
    // then hold such a key. Without it the session gets no key and the one it returns is stored.
    storage::VaultItemRecord seal(const vault::VaultItem& it,
                                  const storage::VaultItemRecord* key_row = nullptr) {
        const auto json = vault::serialize(it);
        std::optional<std::span<const std::uint8_t>> wrapped;
        // This is a view and not a copy, so key_row has to live until the encryption below is
        // done.
        if (key_row != nullptr) wrapped = *key_row->enc_item_key;
        auto sealed = session.encrypt_item_payload(wrapped, json.bytes());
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

    // A local row and a remote copy that differ in one password and one long memo, with
    // the memo's label renamed remotely.
    void store_conflict(bool remote_deleted = false) {
        local = seal(item("Mail", "hunter2", std::string(200, 'l')));
        db([&](storage::Database& d) { return d.upsert_item(local); });
        // Carries the same updated_at as the local item, while the conflict is stored with
        // 1714551400, which is 08:16:40. The listing shows 08:16:40, so it takes the remote time
        // from the conflict row and not from the sealed content.
        auto remote_item = item("Mail (server)", "correct-horse", std::string(200, 'r'));
        // Only the label changes; the field keeps its id. The listing must still treat it as one
        // changed field with two values, not as one removed and one added.
        remote_item.sections[0].fields[2].label = "Memo (server)";
        remote = seal(remote_item, &local);
        db([&](storage::Database& d) {
            return d.insert_conflict(local.id, local.data, remote.data, *remote.enc_item_key, 7,
                                     common::Timestamp{1'714'551'400, 0}, remote_deleted,
                                     std::nullopt, true, detected);
        });
    }

    // On failure the test is marked as failed and an empty string returned, so the comparison that
    // follows does not read a missing value.
    std::string listed() {
        auto reviewed = review_conflicts(*manager, session);
        EXPECT_TRUE(reviewed) << (reviewed ? "" : reviewed.error().message());
        return reviewed ? json_of(*reviewed) : std::string();
    }

    // Both times stand for what the user was shown. A refusal is an ordinary answer inside the
    // result, while an error means that the call itself failed.
    RevealedFields reveal(std::string_view detected_at,
                          std::optional<std::string> local_updated_at = std::nullopt) {
        auto revealed =
            reveal_conflict_fields(*manager, session, id(), detected_at, local_updated_at);
        EXPECT_TRUE(revealed) << (revealed ? "" : revealed.error().message());
        // Reached with an error only after the test was marked as failed; the refusal just gives
        // the caller something to look at.
        return revealed ? std::move(*revealed) : RevealedFields(RevealRefusal::Unverifiable);
    }

    std::string id() const { return local.id.to_string(); }

    std::shared_ptr<SyncManager> manager;
    storage::VaultItemRecord local;
    storage::VaultItemRecord remote;
    // The text stored with the conflict, which a reveal has to name again as the same instant.
    const std::string detected = "2024-05-01T08:20:00.000000Z";
    const std::string local_shown = "2024-05-01T08:15:30.250000Z";
};

TEST_F(ConflictReviewTest, ListsEachConflictWithHiddenSecretsAndShortPreviews) {
    EXPECT_EQ(listed(), "[]");
    store_conflict();
    const std::string l80(80, 'l');
    const std::string r80(80, 'r');
    // The whole text is compared, so what is absent counts too: the user name is equal on both
    // sides and must not appear. The password shows that it differs with both values null, and
    // each memo of 200 characters is cut to 80 and three dots.
    EXPECT_EQ(
        listed(),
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

    // Revealed in full, while the conflict and the local row are the ones shown; the same
    // instants written in another offset and precision match.
    const auto revealed = reveal(detected, local_shown);
    // Asserted, because std::get throws when the variant holds a refusal.
    ASSERT_TRUE(std::holds_alternative<std::vector<ConflictFieldDiff>>(revealed));
    const std::string full = json_of(std::get<std::vector<ConflictFieldDiff>>(revealed));
    EXPECT_NE(full.find(std::string(200, 'l')), std::string::npos);
    // The same field had null for both values in the listing; the reveal is what gives the
    // passwords out.
    EXPECT_NE(full.find(R"("local_value":"hunter2","remote_value":"correct-horse")"),
              std::string::npos);
    // 10:20 at two hours ahead of UTC is 08:20, and .25 is the same fraction as .250000, so both
    // match although the text differs.
    const auto again = reveal("2024-05-01T10:20:00+02:00", "2024-05-01T08:15:30.25Z");
    ASSERT_TRUE(std::holds_alternative<std::vector<ConflictFieldDiff>>(again));
    EXPECT_EQ(json_of(std::get<std::vector<ConflictFieldDiff>>(again)), full);
}

TEST_F(ConflictReviewTest, LegacyRowsAndRemoteDeletionsAreStillListed) {
    store_conflict(true);
    std::string shown = listed();
    // A remote deletion keeps the remote object but leaves its name and type null, and the fields
    // count as not present on that side.
    EXPECT_NE(shown.find(R"("remote":{"name":null,"item_type":null,)"), std::string::npos);
    EXPECT_NE(shown.find(R"("remote_content_verified":true)"), std::string::npos);
    EXPECT_NE(shown.find(R"("remote_present":false)"), std::string::npos);
    EXPECT_NE(shown.find(R"("preview_error":false)"), std::string::npos);

    // A row recorded before the remote columns existed.
    db([&](storage::Database& d) {
        // Runs without a WHERE clause, which is enough as the test stores a single conflict.
        return d.execute(
            "UPDATE sync_conflicts SET remote_metadata_complete = 0, "
            "remote_revision = NULL, remote_deleted = 0");
    });
    shown = listed();
    EXPECT_NE(shown.find(R"("remote_metadata_complete":false,"remote_content_verified":false,)"
                         R"("local_resolution_ready":false)"),
              std::string::npos);
    // Here the remote side is null as a whole, unlike the deletion above, and it is still not
    // reported as a preview error.
    EXPECT_NE(shown.find(R"("remote":null)"), std::string::npos);
    EXPECT_NE(shown.find(R"("preview_error":false)"), std::string::npos);
    // Nothing readable remotely: the reveal refuses.
    const auto refused = reveal(detected);
    ASSERT_TRUE(std::holds_alternative<RevealRefusal>(refused));
    EXPECT_EQ(std::get<RevealRefusal>(refused), RevealRefusal::Unverifiable);
}

TEST_F(ConflictReviewTest, TheRevealRefusesWhatChangedSinceItWasShown) {
    store_conflict();
    // Each case changes one thing: the first names a conflict detected one second earlier, the
    // second keeps the right conflict but gives 08:00:00 for a local row last changed at
    // 08:15:30.25.
    const std::pair<RevealedFields, RevealRefusal> cases[] = {
        {reveal("2024-05-01T08:19:59.000000Z"), RevealRefusal::ConflictChanged},
        {reveal(detected, "2024-05-01T08:00:00.000000Z"), RevealRefusal::LocalChanged},
    };
    for (const auto& [answer, refusal] : cases) {
        ASSERT_TRUE(std::holds_alternative<RevealRefusal>(answer));
        EXPECT_EQ(std::get<RevealRefusal>(answer), refusal);
    }
    // The local row gone is a changed local item too.
    db([&](storage::Database& d) { return d.execute("DELETE FROM vault_items"); });
    // No local time is passed here, so the refusal comes from the missing row and not from a
    // comparison of times.
    const auto gone = reveal(detected);
    ASSERT_TRUE(std::holds_alternative<RevealRefusal>(gone));
    EXPECT_EQ(std::get<RevealRefusal>(gone), RevealRefusal::LocalChanged);

    // A locked vault lists nothing and reveals nothing.
    session.lock();
    // Comes last because the steps above need an open session. The same reveal was just answered
    // with a refusal; once locked it is an error instead, so the lock takes precedence over the
    // missing row.
    EXPECT_EQ(review_conflicts(*manager, session).error().message(), "Not unlocked");
    EXPECT_EQ(
        reveal_conflict_fields(*manager, session, id(), detected, std::nullopt).error().kind(),
        CoreError::Kind::NotUnlocked);
}

TEST(ConflictPreview, TruncatesAfterEightyCharactersNotBytes) {
    std::string text;
    // The character takes three bytes in UTF-8, so 81 of them are 243 bytes and the cut after 80
    // falls at byte 240. A cut at 80 bytes would split the 27th character.
    for (int i = 0; i < 81; ++i) text += "密";
    EXPECT_EQ(truncate_preview(text).view(), text.substr(0, 240) + "...");
    // Exactly 80 characters are left, which is still within the limit, so no dots are added.
    text.resize(240);
    EXPECT_EQ(truncate_preview(text).view(), text);
    EXPECT_EQ(truncate_preview("").view(), "");
}

}  // namespace conflict_review_test
}  // namespace
}  // namespace corvane::core::sync

// The sharing answers in the interface's shapes: a listed share with and without its
// optional members, another user's keys, and an opened share.
#include "core/sharing/answers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json/codec.hpp"
#include "common/json/writer.hpp"

namespace corvane::core::sharing {
namespace {
namespace answers_test {

// Writes a value through its codec and returns the text. The writer's output is taken as a secret
// for every type, since SharedItemDto holds one, and copied to a plain string for comparison.
template <class T>
std::string json_of(const T& value) {
    common::json::Writer writer;
    common::json::Codec<T>::write(writer, value);
    return std::string(writer.take_secret().view());
}

// Each id repeats a digit of its own, so two members swapped in an answer would show in the
// expected text.
const common::Uuid kShare = common::Uuid::parse("11111111-1111-4111-8111-111111111111").value();
const common::Uuid kSender = common::Uuid::parse("22222222-2222-4222-8222-222222222222").value();
const common::Uuid kRecipient = common::Uuid::parse("33333333-3333-4333-8333-333333333333").value();
const common::Uuid kItem = common::Uuid::parse("44444444-4444-4444-8444-444444444444").value();
// This many seconds after the Unix epoch is 2024-05-01T08:15:30 UTC, the time the expected strings
// spell out.
constexpr common::Timestamp kAt{1'714'551'330, 0};

// The optional members stay unset here; the test that needs them fills them in on its own copy.
sync_protocol::ShareInfo share() {
    return {.id = kShare,
            .sender_user_id = kSender,
            .recipient_user_id = kRecipient,
            .item_id = kItem,
            .permission = "view",
            .created_at = kAt};
}

TEST(ShareAnswers, AListedShareWithAndWithoutItsOptionalMembers) {
    const std::string ids = R"({"id":")" + kShare.to_string() + R"(","sender_user_id":")" +
                            kSender.to_string() + R"(","recipient_user_id":")" +
                            kRecipient.to_string() + R"(","item_id":")" + kItem.to_string() +
                            R"(","permission":"view",)";
    // The whole string is compared, so member order counts, and an unset optional must appear as
    // null instead of being left out.
    EXPECT_EQ(json_of(share_answer(share())),
              ids + R"("expires_at":null,"created_at":"2024-05-01T08:15:30+00:00",)"
                    R"("recipient_dismissed_at":null,"fingerprint_hex":"","peer_email":null})");
    auto full = share();
    // One second later than kAt, so that expiry and creation time cannot be exchanged unnoticed.
    full.expires_at = common::Timestamp{1'714'551'331, 0};
    full.recipient_dismissed_at = kAt;
    full.peer_email = "bob@example.com";
    EXPECT_EQ(json_of(share_answer(full)),
              ids + R"("expires_at":"2024-05-01T08:15:31+00:00",)"
                    R"("created_at":"2024-05-01T08:15:30+00:00",)"
                    R"("recipient_dismissed_at":"2024-05-01T08:15:30+00:00","fingerprint_hex":"",)"
                    R"("peer_email":"bob@example.com"})");
}

TEST(ShareAnswers, KeysAndAnOpenedShare) {
    UserKeys keys{.user_id = kRecipient, .email = "bob@example.com"};
    keys.ed25519_pk.fill(0);
    keys.x25519_pk.fill(0xFF);
    keys.fingerprint.fill(0x0A);
    const RecipientPubkeysDto recipient = recipient_answer(keys);
    EXPECT_EQ(recipient.user_id, kRecipient.to_string());
    EXPECT_EQ(recipient.email, "bob@example.com");
    // 32 bytes make 44 base64 characters: 43 that carry zero bits, written "A", and one "=" of
    // padding.
    EXPECT_EQ(recipient.ed25519_pk_b64, std::string(43, 'A') + "=");
    // 42 characters carry six one bits each, written "/". The remaining four one bits are filled
    // up with two zeros to 111100, which is 60 and written "8".
    EXPECT_EQ(recipient.x25519_pk_b64, std::string(42, '/') + "8=");
    std::string hex;
    // The byte 0x0A must give two lower-case digits, so a dropped leading zero or a capital letter
    // would fail the comparison.
    for (std::size_t i = 0; i < keys.fingerprint.size(); ++i) hex += "0a";
    EXPECT_EQ(recipient.fingerprint_hex, hex);

    OpenedShare opened{.share = share(),
                       .sender_email = "ada@example.com",
                       .item_plaintext = common::SecretString(R"({"name":"Mail"})")};
    opened.sender_fingerprint.fill(0x0A);
    // The item's JSON travels as a string, not as a nested object, so its quotes are expected in
    // escaped form.
    EXPECT_EQ(json_of(opened_answer(std::move(opened))),
              R"({"item_plaintext":"{\"name\":\"Mail\"}","sender_email":"ada@example.com",)"
              R"("sender_pk_fingerprint_hex":")" +
                  hex +
                  R"(","share":{"created_at":"2024-05-01T08:15:30+00:00","expires_at":null,)"
                  R"("id":")" +
                  kShare.to_string() + R"(","item_id":")" + kItem.to_string() +
                  R"(","permission":"view","recipient_user_id":")" + kRecipient.to_string() +
                  R"(","sender_user_id":")" + kSender.to_string() + R"("}})");
}

}  // namespace answers_test
}  // namespace
}  // namespace corvane::core::sharing

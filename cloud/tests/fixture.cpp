#include "cloud/tests/fixture.hpp"

#include <cstdio>

#include "common/json/value.hpp"

namespace corvane::cloud::testing {

Json byte_array(std::size_t size, std::uint8_t fill) {
    Json array = Json::array();
    for (std::size_t i = 0; i < size; ++i) array.push_back(static_cast<unsigned>(fill));
    return array;
}

Json kdf_json() {
    return Json{
        {"algorithm", "argon2id"}, {"memory_kb", 65536}, {"iterations", 3}, {"parallelism", 4}};
}

Json register_body(const std::string& email, const std::string& doubled) {
    return Json{{"email", email},
                {"auth_hash_doubled", doubled},
                {"enc_symmetric_key", byte_array(60, 1)},
                {"kdf_params", kdf_json()},
                {"enc_vault_key", byte_array(60, 2)},
                {"enc_share_ed25519_sk", byte_array(60, 3)},
                {"enc_share_x25519_sk", byte_array(60, 4)},
                {"share_ed25519_pk", byte_array(32, 5)},
                {"share_x25519_pk", byte_array(32, 6)},
                {"share_pubkey_fingerprint", byte_array(32, 7)}};
}

void register_account(std::uint16_t port, const std::string& email, const std::string& doubled) {
    const auto reply =
        send(port, "POST", "/auth/register", common::json::dump(register_body(email, doubled)));
    ASSERT_EQ(reply.status, 201u) << reply.body;
}

SignedIn sign_in(std::uint16_t port, const std::string& email, const std::string& hash,
                 const std::optional<std::string>& device_name) {
    Json body{{"email", email},
              {"auth_hash", hash},
              {"device_name", device_name ? Json(*device_name) : Json(nullptr)},
              {"device_type", "desktop"}};
    const auto reply = send(port, "POST", "/auth/login", common::json::dump(body));
    SignedIn out;
    EXPECT_EQ(reply.status, 200u) << reply.body;
    out.answer = reply.json();
    if (!out.answer.is_object() || !out.answer.contains("access_token")) {
        ADD_FAILURE() << "no session in " << reply.body;
        return out;
    }
    out.access_token = out.answer["access_token"].get<std::string>();
    out.refresh_token = out.answer["refresh_token"].get<std::string>();
    out.device_id = out.answer["device_id"].get<std::string>();
    return out;
}

std::string uuid_text(unsigned n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", n);
    return text;
}

Json item_json(const std::string& id, std::uint8_t fill, bool deleted) {
    return Json{{"id", id},           {"data", byte_array(40, fill)},
                {"revision", 0},      {"updated_at", "2024-05-01T08:15:30Z"},
                {"deleted", deleted}, {"folder_id", nullptr},
                {"favorite", false}};
}

Json folder_json(const std::string& id, std::uint8_t fill, bool deleted) {
    return Json{{"id", id},      {"name", byte_array(20, fill)},         {"parent_id", nullptr},
                {"revision", 0}, {"updated_at", "2024-05-01T08:15:30Z"}, {"deleted", deleted}};
}

Json push_body(const std::vector<std::pair<Json, std::int64_t>>& changes,
               const std::vector<Json>& folders) {
    Json out{{"changes", Json::array()}, {"folder_changes", Json::array()}};
    for (const auto& [item, base] : changes)
        out["changes"].push_back(Json{{"item", item}, {"base_revision", base}});
    for (const auto& folder : folders)
        out["folder_changes"].push_back(Json{{"folder", folder}, {"base_revision", 0}});
    return out;
}

Reply push(std::uint16_t port, const std::string& token, const Json& body,
           std::int32_t key_generation) {
    auto headers = bearer(token);
    headers.emplace_back("x-key-generation", std::to_string(key_generation));
    return send(port, "POST", "/sync", common::json::dump(body), headers);
}

Reply pull(std::uint16_t port, const std::string& token, std::int64_t since, std::size_t limit,
           const std::optional<std::pair<std::int64_t, std::string>>& after) {
    std::string target =
        "/sync?since_revision=" + std::to_string(since) + "&limit=" + std::to_string(limit);
    if (after)
        target += "&after_revision=" + std::to_string(after->first) + "&after_id=" + after->second;
    return send(port, "GET", target, {}, bearer(token));
}

StoredItem stored_item(const std::string& id, std::uint8_t fill) {
    StoredItem item;
    item.id = *common::Uuid::parse(id);
    item.data = std::vector<std::uint8_t>(40, fill);
    item.updated_at = common::Timestamp{1714551330, 0};
    return item;
}

}  // namespace corvane::cloud::testing

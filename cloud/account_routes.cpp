// The account's devices, its summary and deletion, and e-mail verification.
#include "cloud/answers.hpp"
#include "cloud/convert.hpp"
#include "cloud/service.hpp"
#include "cloud/tokens.hpp"
#include "sync_protocol/registration_messages.hpp"

namespace corvane::cloud {

namespace {

// The client allows 100 characters; at most four bytes each in UTF-8.
constexpr std::size_t kMaxDeviceNameBytes = 400;

}  // namespace

// Each device row goes through to_wire, so the answer holds wire records and not the store's own
// type. The vector is reserved to the row count, and an account without live devices is still
// answered with 200.
HttpResponse Service::on_list_devices(const Bearer& bearer) {
    auto devices = store_->live_devices(bearer.account_id);
    if (!devices) return storage_failure("device list", devices.error());
    std::vector<wire::DeviceInfo> answer;
    answer.reserve(devices->size());
    for (const auto& device : *devices) answer.push_back(to_wire(device));
    return json_answer(200, common::json::write(answer));
}

// Checks run from cheapest to dearest: the body, then the trimmed name, then the store. The store
// gets the bearer's account id beside the device id, and a false from it becomes 404.
HttpResponse Service::on_rename_device(const HttpRequest& request, const Bearer& bearer,
                                       const common::Uuid& id) {
    HttpResponse refusal;
    auto body = read_body<wire::DeviceRenameRequest>(request, refusal);
    if (!body) return refusal;
    // The view points into body->name, so body must outlive it. The trimmed form is both measured
    // and stored: " Desk " is saved as "Desk", and a name of blanks alone counts as empty.
    const std::string_view name = trim(body->name);
    if (name.empty()) return message_answer(400, "Device name must not be empty");
    // size() counts bytes, not characters. A hundred four-byte characters make exactly 400 and
    // pass; 401 bytes are refused, while 150 two-byte characters (300 bytes) pass here.
    if (name.size() > kMaxDeviceNameBytes) return message_answer(400, "Device name is too long");
    auto renamed = store_->rename_device(bearer.account_id, id, name);
    if (!renamed) return storage_failure("device rename", renamed.error());
    if (!*renamed) return message_answer(404, "Device not found");
    return no_content();
}

HttpResponse Service::on_revoke_device(const Bearer& bearer, const common::Uuid& id) {
    auto revoked = store_->revoke_device(bearer.account_id, id);
    if (!revoked) return storage_failure("device revoke", revoked.error());
    if (!*revoked) return message_answer(404, "Device not found");
    // Runs only once the store has confirmed the revocation. Tickets issued to this device earlier
    // would otherwise stay in the table after it.
    std::erase_if(tickets_, [&](const auto& entry) { return entry.second.device_id == id; });
    // Sent last, so a device is never told of a revocation that failed to be stored.
    notify_device(id, notice("device_revoked"), true);
    return no_content();
}

HttpResponse Service::on_get_account(const Bearer& bearer) {
    auto account = store_->account_by_id(bearer.account_id);
    if (!account) return storage_failure("account", account.error());
    // A bearer can outlast its account's row; that case is answered as a failed sign-in, not as
    // 404.
    if (!*account) return unauthorized();
    auto items = store_->count_live_items(bearer.account_id);
    if (!items) return storage_failure("account", items.error());
    auto devices = store_->count_devices(bearer.account_id);
    if (!devices) return storage_failure("account", devices.error());
    return json_answer(
        200, common::json::write(wire::AccountInfoDto{.email = (*account)->email,
                                                      .email_verified = (*account)->email_verified,
                                                      .item_count = *items,
                                                      .device_count = *devices}));
}

// The store goes first: if the deletion fails there, the sessions remain and no device is told to
// log out. After that the steps work in memory or on connections and have no error path here.
HttpResponse Service::on_delete_account(const Bearer& bearer) {
    auto deleted = store_->delete_account(bearer.account_id);
    if (!deleted) return storage_failure("account deletion", deleted.error());
    forget_sessions(bearer.account_id);
    notify_account(bearer.account_id, notice("force_logout", "account_deleted"), bearer.device_id,
                   true);
    // The deleting device is signed out too; it learns so from this answer.
    close_device(bearer.device_id);
    return no_content();
}

HttpResponse Service::on_resend_verification(const Bearer& bearer) {
    auto account = store_->account_by_id(bearer.account_id);
    if (!account) return storage_failure("resend verification", account.error());
    if (!*account) return unauthorized();
    // Made before the store is touched, so a failure here leaves the earlier code in force.
    auto code = new_numeric_code(6);
    if (!code) return internal_error();
    // The verified flag is passed back as it was read, so asking for a new code changes the code
    // alone and never turns a verified address into an unverified one.
    auto set = store_->set_verification(bearer.account_id, (*account)->email_verified, *code);
    if (!set) return storage_failure("resend verification", set.error());
    return no_content();
}

// Takes no bearer: the account is found by the address in the body. An unknown address and a wrong
// code get the same 400 text.
HttpResponse Service::on_verify_email(const HttpRequest& request) {
    HttpResponse refusal;
    auto body = read_body<wire::VerifyEmailRequest>(request, refusal);
    if (!body) return refusal;
    auto account = store_->account_by_email(body->email);
    if (!account) return storage_failure("verify email", account.error());
    if (!*account) return message_answer(400, "Invalid verification code");
    // Repeating a successful verification is harmless: a verified account gets 204 before its code
    // is looked at.
    if ((*account)->email_verified) return no_content();
    const std::string_view code = trim(body->code);
    // An empty stored code means that none is outstanding, so it must not match anything. The
    // comparison's time should not tell how much of a guess was right, hence constant_time_equal
    // in place of ==.
    if (code.empty() || (*account)->verification_code.empty() ||
        !constant_time_equal(code, (*account)->verification_code))
        return message_answer(400, "Invalid verification code");
    // Setting the flag and clearing the code in one call makes the code usable once.
    auto set = store_->set_verification((*account)->id, true, "");
    if (!set) return storage_failure("verify email", set.error());
    return no_content();
}

}  // namespace corvane::cloud

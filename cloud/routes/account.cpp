// The account's devices, its summary and deletion, and e-mail verification.
#include "cloud/routes/account.hpp"

#include "cloud/answers.hpp"
#include "cloud/convert.hpp"
#include "cloud/service.hpp"
#include "cloud/tokens.hpp"
#include "sync_protocol/registration_messages.hpp"

namespace corvane::cloud::routes {

namespace {

// The client allows 100 characters; at most four bytes each in UTF-8.
constexpr std::size_t kMaxDeviceNameBytes = 400;

// The bearer pointer is dereferenced unchecked here and in the other handlers that use it. The
// table at the end must keep them on Access::Bearer, because the pointer is null by default.
HttpResponse on_list_devices(Service& service, const RouteCall& call) {
    const Bearer& bearer = *call.bearer;
    auto devices = service.store().live_devices(bearer.account_id);
    if (!devices) return storage_failure("device list", devices.error());
    // Has to run before the conversion: the answer is built from these rows and nothing reads them
    // again.
    service.apply_held_stamps(*devices);
    std::vector<wire::DeviceInfo> answer;
    answer.reserve(devices->size());
    for (const auto& device : *devices) answer.push_back(to_wire(device));
    return json_answer(200, common::json::write(answer));
}

HttpResponse on_rename_device(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    const Bearer& bearer = *call.bearer;
    // The pattern "/auth/devices/{}" has one placeholder, so a matched call carries exactly one
    // id.
    const common::Uuid& id = call.ids[0];
    HttpResponse refusal;
    auto body = read_body<wire::DeviceRenameRequest>(request, refusal);
    if (!body) return refusal;
    // The name is only a view, so body has to live until the store call is done.
    const std::string_view name = trim(body->name);
    if (name.empty()) return message_answer(400, "Device name must not be empty");
    if (name.size() > kMaxDeviceNameBytes) return message_answer(400, "Device name is too long");
    auto renamed = service.store().rename_device(bearer.account_id, id, name);
    // The result has two layers: an empty one is a storage fault, while one holding false means
    // the store found no such device.
    if (!renamed) return storage_failure("device rename", renamed.error());
    if (!*renamed) return message_answer(404, "Device not found");
    return no_content();
}

HttpResponse on_revoke_device(Service& service, const RouteCall& call) {
    const Bearer& bearer = *call.bearer;
    const common::Uuid& id = call.ids[0];
    auto revoked = service.store().revoke_device(bearer.account_id, id);
    if (!revoked) return storage_failure("device revoke", revoked.error());
    if (!*revoked) return message_answer(404, "Device not found");
    // Must follow the store call: this filter looks at the device id alone, and only the store
    // call takes the account into account. Run first, it could drop the tickets of a device that
    // belongs to someone else.
    service.tickets().erase_if(
        [&](const Service::Ticket& ticket) { return ticket.device_id == id; });
    service.notify_device(id, notice("device_revoked"), true);
    return no_content();
}

HttpResponse on_get_account(Service& service, const RouteCall& call) {
    const Bearer& bearer = *call.bearer;
    auto account = service.store().account_by_id(bearer.account_id);
    if (!account) return storage_failure("account", account.error());
    // A token can outlive its account, so a missing row is answered as a sign-in problem and not
    // as a server fault.
    if (!*account) return unauthorized();
    auto items = service.store().count_live_items(bearer.account_id);
    if (!items) return storage_failure("account", items.error());
    auto devices = service.store().count_devices(bearer.account_id);
    if (!devices) return storage_failure("account", devices.error());
    return json_answer(
        200, common::json::write(wire::AccountInfoDto{.email = (*account)->email,
                                                      .email_verified = (*account)->email_verified,
                                                      .item_count = *items,
                                                      .device_count = *devices}));
}

HttpResponse on_delete_account(Service& service, const RouteCall& call) {
    const Bearer& bearer = *call.bearer;
    // Storage goes first: if it fails, sessions and connections stay as they were and the caller
    // can try again.
    auto deleted = service.store().delete_account(bearer.account_id);
    if (!deleted) return storage_failure("account deletion", deleted.error());
    service.forget_sessions(bearer.account_id);
    service.notify_account(bearer.account_id, notice("force_logout", "account_deleted"),
                           bearer.device_id, true);
    // The deleting device is signed out too; it learns so from this answer.
    service.close_device(bearer.device_id);
    return no_content();
}

HttpResponse on_resend_verification(Service& service, const RouteCall& call) {
    const Bearer& bearer = *call.bearer;
    auto account = service.store().account_by_id(bearer.account_id);
    if (!account) return storage_failure("resend verification", account.error());
    if (!*account) return unauthorized();
    // Checked before a new code is made, so a refused request leaves the stored code in force.
    if (auto wait = service.resend_limited(**account)) return *wait;
    auto code = new_numeric_code(6);
    if (!code) return internal_error();
    // Seconds become milliseconds here: a lifetime of 600 s ends 600000 ms after now.
    const std::int64_t expires =
        service.now().unix_millis() + service.options().verification_code_ttl.count() * 1000;
    // The present email_verified is passed back in because the call takes it together with the
    // code. Storing comes before mailing, so a code that arrives has a stored one to match; if
    // mailing fails, the new code is already stored.
    auto set = service.store().set_verification(bearer.account_id, (*account)->email_verified,
                                                *code, expires);
    if (!set) return storage_failure("resend verification", set.error());
    // The answer must not say a code is on its way when it is not.
    if (!service.mail(verification_message((*account)->email, *code,
                                           service.options().verification_code_ttl)))
        return message_answer(503, "The verification e-mail could not be sent");
    return no_content();
}

HttpResponse on_verify_email(Service& service, const RouteCall& call) {
    const HttpRequest& request = call.request;
    HttpResponse refusal;
    auto body = read_body<wire::VerifyEmailRequest>(request, refusal);
    if (!body) return refusal;
    // One reading of the clock serves the e-mail limit, the expiry test and the recorded failure,
    // so they cannot disagree.
    const auto at = service.now();
    // Both limits come before the account lookup, so a blocked caller costs no query. A request
    // turned away here is not recorded as a further failure, so asking again does not lengthen the
    // wait.
    if (auto wait = service.verify_failures().retry_after(body->email, at))
        return rate_limited(*wait);
    if (auto wait = service.client_limited(request)) return *wait;
    auto account = service.store().account_by_email(body->email);
    if (!account) return storage_failure("verify email", account.error());
    // Counted apart from sign-in failures: anyone may send a code, and wrong
    // codes must not lock the owner out of signing in.
    const auto refuse = [&] {
        service.verify_failures().record_failure(body->email, at);
        service.count_client_failure(request);
        return message_answer(400, "Invalid verification code");
    };
    // An unknown address goes the same way as a wrong code: the same text, and both counters
    // raised.
    if (!*account) return refuse();
    // Repeating a verification that already succeeded succeeds again, with the code unread and
    // nothing counted.
    if ((*account)->email_verified) return no_content();
    const std::string_view code = trim(body->code);
    const auto& expected = (*account)->verification_code;
    const bool current = at.unix_millis() < (*account)->verification_expires_ms;
    // An empty stored code means none is pending, and no input may match it. The expiry is strict:
    // at the very millisecond of verification_expires_ms the code no longer counts.
    if (code.empty() || expected.empty() || !constant_time_equal(code, expected) || !current)
        return refuse();
    // Success also blanks the code and sets its expiry to 0, so a code works once. The failures
    // for this address are cleared only after the write has gone through.
    auto set = service.store().set_verification((*account)->id, true, "", 0);
    if (!set) return storage_failure("verify email", set.error());
    service.verify_failures().clear(body->email);
    return no_content();
}

}  // namespace

RouteFamily account_family() {
    // Static because the returned RouteFamily holds a span over this array, not a copy. The family
    // makes no tables, so its schema is empty, and sweep keeps its null default.
    static constexpr RouteSpec kRoutes[] = {
        {Route::ListDevices, Access::Bearer, on_list_devices},
        {Route::RenameDevice, Access::Bearer, on_rename_device},
        {Route::RevokeDevice, Access::Bearer, on_revoke_device},
        {Route::GetAccount, Access::Bearer, on_get_account},
        {Route::DeleteAccount, Access::Bearer, on_delete_account},
        {Route::ResendVerification, Access::Bearer, on_resend_verification},
        {Route::VerifyEmail, Access::Open, on_verify_email},
    };
    return RouteFamily{.name = "account", .routes = kRoutes, .schema = {}};
}

}  // namespace corvane::cloud::routes

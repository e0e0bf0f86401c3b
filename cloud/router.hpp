// The route table: the routes every family registers (cloud/routes/), and the
// matching of a request's method and path against them. A route is named by its
// method and path pattern, so a family declares its own routes without a
// central list of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/http.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace corvane::cloud {

class Service;
struct Bearer;

// Every path is below this prefix, the path of the client's API base.
inline constexpr std::string_view kApiPrefix = "/api/v1";

// An e-mail address is at most 254 bytes; a longer text names nothing.
inline constexpr std::size_t kMaxTextSegment = 320;

// A method and a path below the API prefix, where a "{}" segment stands for a
// UUID in its canonical (lower-case, hyphenated) form and a "{n}" segment for a
// signed 32-bit integer in its canonical decimal form (no sign for zero or
// above, no leading zeros), so one resource has one path. A "{s}" segment
// stands for any text (an e-mail address), percent-decoded, at most
// kMaxTextSegment bytes once decoded. Routes compare by these texts.
class Route {
public:
    constexpr Route(std::string_view method, std::string_view pattern) noexcept
        : method_(method), pattern_(pattern) {}
    constexpr std::string_view method() const noexcept { return method_; }
    constexpr std::string_view pattern() const noexcept { return pattern_; }
    std::string name() const;  // "POST /auth/login"

    friend constexpr bool operator==(const Route&, const Route&) = default;
    friend constexpr auto operator<=>(const Route&, const Route&) = default;

    // The routes of the first families, by the names tests steer them with.
    static const Route Register;
    static const Route Login;
    static const Route Prelogin;
    static const Route Refresh;
    static const Route TwoFactorVerify;
    static const Route SyncPull;
    static const Route SyncPush;
    static const Route WsTicket;
    static const Route ListDevices;
    static const Route RenameDevice;
    static const Route RevokeDevice;
    static const Route GetAccount;
    static const Route DeleteAccount;
    static const Route ResendVerification;
    static const Route VerifyEmail;
    static const Route RecoverySetup;
    static const Route RecoveryStart;
    static const Route RecoveryComplete;
    static const Route ForgotPassword;
    static const Route ResetPassword;
    static const Route WebSocket;
    static const Route CreateAttachment;
    static const Route ListAttachments;
    static const Route UploadAttachmentChunk;
    static const Route DownloadAttachmentChunk;
    static const Route CommitAttachment;
    static const Route AttachmentStatus;
    static const Route RemoveAttachment;

private:
    std::string_view method_;
    std::string_view pattern_;
};

inline constexpr Route Route::Register{"POST", "/auth/register"};
inline constexpr Route Route::Login{"POST", "/auth/login"};
inline constexpr Route Route::Prelogin{"POST", "/auth/prelogin"};
inline constexpr Route Route::Refresh{"POST", "/auth/refresh"};
inline constexpr Route Route::TwoFactorVerify{"POST", "/auth/2fa/verify"};
inline constexpr Route Route::SyncPull{"GET", "/sync"};
inline constexpr Route Route::SyncPush{"POST", "/sync"};
inline constexpr Route Route::WsTicket{"POST", "/auth/ws-ticket"};
inline constexpr Route Route::ListDevices{"GET", "/auth/devices"};
inline constexpr Route Route::RenameDevice{"PATCH", "/auth/devices/{}"};
inline constexpr Route Route::RevokeDevice{"DELETE", "/auth/devices/{}"};
inline constexpr Route Route::GetAccount{"GET", "/auth/account"};
inline constexpr Route Route::DeleteAccount{"DELETE", "/auth/account"};
inline constexpr Route Route::ResendVerification{"POST", "/auth/resend-verification"};
inline constexpr Route Route::VerifyEmail{"POST", "/auth/verify-email"};
inline constexpr Route Route::RecoverySetup{"POST", "/auth/recovery/setup"};
inline constexpr Route Route::RecoveryStart{"POST", "/auth/recovery/start"};
inline constexpr Route Route::RecoveryComplete{"POST", "/auth/recovery/complete"};
inline constexpr Route Route::ForgotPassword{"POST", "/auth/forgot-password"};
inline constexpr Route Route::ResetPassword{"POST", "/auth/reset-password"};
inline constexpr Route Route::WebSocket{"GET", "/ws"};
inline constexpr Route Route::CreateAttachment{"POST", "/sync/attachments"};
inline constexpr Route Route::ListAttachments{"GET", "/sync/attachments"};
inline constexpr Route Route::UploadAttachmentChunk{"POST", "/sync/attachments/{}/chunks/{n}"};
inline constexpr Route Route::DownloadAttachmentChunk{"GET", "/sync/attachments/{}/chunks/{n}"};
inline constexpr Route Route::CommitAttachment{"POST", "/sync/attachments/{}/commit"};
inline constexpr Route Route::AttachmentStatus{"GET", "/sync/attachments/{}/status"};
inline constexpr Route Route::RemoveAttachment{"DELETE", "/sync/attachments/{}"};

// Answer faults that need the real answer to build.
enum class Fault {
    None,
    PullRepeatLastItem,  // the page ends on the item it started after, with has_more
    PullHasMoreEmpty,    // no items, has_more true
    PushAcceptUnsentId,  // `accepted` names an id the push did not hold
};

// Open routes run for anyone; bearer routes only for a valid access token (401
// otherwise, before the handler).
enum class Access { Open, Bearer };

// One request as a handler sees it.
struct RouteCall {
    const HttpRequest& request;
    const Bearer* bearer = nullptr;         // set on bearer routes
    std::span<const common::Uuid> ids;      // the "{}" segments of the path, in order
    std::span<const std::int32_t> numbers;  // the "{n}" segments, in order
    std::span<const std::string> texts;     // the "{s}" segments, decoded, in order
    Fault fault = Fault::None;
};

using RouteHandler = HttpResponse (*)(Service& service, const RouteCall& call);

struct RouteSpec {
    Route route;
    Access access = Access::Open;
    RouteHandler handler = nullptr;
};

// What a family adds to the service: its routes, and the steps that make its
// own tables. Each step runs once, in order, recorded in the database under the
// family's name; a step that has shipped never changes (stored files depend on
// it), so a later change is a further step.
// `sweep`, when set, runs with the service's periodic sweep of expired rows.
struct RouteFamily {
    std::string_view name;
    std::span<const RouteSpec> routes;
    std::span<const char* const> schema;
    void (*sweep)(Service& service, common::Timestamp now) = nullptr;
};

class Router {
public:
    // `routes` must name each route once.
    explicit Router(std::vector<RouteSpec> routes);

    struct Match {
        const RouteSpec* spec = nullptr;
        std::vector<common::Uuid> ids;
        std::vector<std::int32_t> numbers;
        std::vector<std::string> texts;
        bool path_known = false;  // the path exists under another method
    };
    // `full_path` with the API prefix, without the query.
    Match match(std::string_view method, std::string_view full_path) const;

private:
    std::vector<RouteSpec> routes_;
};

// Every family of the service, in the order of cloud/routes/families.hpp.
std::span<const RouteFamily> route_families();

}  // namespace corvane::cloud

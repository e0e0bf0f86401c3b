// Every message decoder over arbitrary input. The first byte picks the message; the
// rest is read as its JSON text. Whatever reads must write back to a text that
// reads as the same record, and the generic-value path must agree with the text
// path on what it accepts (apart from repeated keys, which only the text refuses).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/json.hpp"
#include "sync_protocol/attachment_messages.hpp"
#include "sync_protocol/auth_messages.hpp"
#include "sync_protocol/emergency_messages.hpp"
#include "sync_protocol/error_messages.hpp"
#include "sync_protocol/master_password_messages.hpp"
#include "sync_protocol/passkey_messages.hpp"
#include "sync_protocol/recovery_messages.hpp"
#include "sync_protocol/registration_messages.hpp"
#include "sync_protocol/share_messages.hpp"
#include "sync_protocol/sync_messages.hpp"
#include "sync_protocol/ws_ticket_messages.hpp"

namespace {

namespace sp = corvane::sync_protocol;
namespace j = corvane::common::json;

using Messages =
    std::tuple<sp::SyncPullResponse, sp::SyncPushResponse, sp::SyncPushRequest, sp::LoginRequest,
               sp::LoginResponse, sp::TwoFactorPendingResponse, sp::PreloginResponse,
               sp::RefreshRequest, sp::RefreshResponse, std::vector<sp::DeviceInfo>,
               sp::TwoFactorVerifyRequest, sp::TwoFactorSetupResponse, sp::TwoFactorConfirmResponse,
               sp::TwoFactorStatusResponse, sp::TwoFactorRotationResponse, sp::RegisterRequest,
               sp::AccountInfoDto, sp::RecoveryStartResponse, sp::RecoveryCompleteRequest,
               sp::PasswordResetRequest, sp::RecoverySetupRequest, sp::WsTicketResponse,
               sp::ErrorResponse, sp::MasterPasswordChangeInitRequest,
               sp::MasterPasswordChangeInitResponse, sp::MasterPasswordChangeBatchRequest,
               sp::MasterPasswordChangeBatchResponse, sp::MasterPasswordChangeCommitResponse,
               sp::CreateAttachmentRequest, sp::CreateAttachmentResponse, sp::AttachmentStatus,
               std::vector<sp::AttachmentInfo>, sp::CreateShareRequest, sp::CreateShareResponse,
               std::vector<sp::ShareInfo>, sp::SharedItemView, sp::SharePubkeyInfo,
               sp::EmergencyContactInvite, std::vector<sp::EmergencyContactInfo>,
               sp::EmergencyVaultResponse, sp::EmergencyRotateRequest, sp::AccountPasskeyList,
               sp::PasskeyAvailability, sp::Ceremony, sp::PasskeyVerifyRequest>;

template <class T>
void check(std::string_view text) {
    auto read = j::read<T>(text);
    if (auto parsed = j::parse(text)) {
        auto from_value = j::from_value<T>(*parsed);
        // A text that reads also reads from its parsed value, to the same record.
        if (read && (!from_value || !(*from_value == *read))) std::abort();
    }
    if (!read) return;
    const std::string written(j::write_secret(*read).view());
    auto again = j::read<T>(written);
    if (!again || !(*again == *read)) std::abort();
    if (j::write_secret(*again).view() != written) std::abort();
}

template <std::size_t... I>
void dispatch(std::size_t which, std::string_view text, std::index_sequence<I...>) {
    ((which == I ? check<std::tuple_element_t<I, Messages>>(text) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    constexpr std::size_t kCount = std::tuple_size_v<Messages>;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    dispatch(data[0] % kCount, text, std::make_index_sequence<kCount>{});
    return 0;
}

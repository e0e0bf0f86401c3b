#include "desktop/commands/command_rows.hpp"

#include "desktop/commands/account.hpp"
#include "desktop/commands/account_passkeys.hpp"
#include "desktop/commands/app_status.hpp"
#include "desktop/commands/attachments.hpp"
#include "desktop/commands/auth.hpp"
#include "desktop/commands/backups.hpp"
#include "desktop/commands/clipboard.hpp"
#include "desktop/commands/cloud_login.hpp"
#include "desktop/commands/conflicts.hpp"
#include "desktop/commands/diagnostics.hpp"
#include "desktop/commands/email_verification.hpp"
#include "desktop/commands/emergency.hpp"
#include "desktop/commands/emergency_kit.hpp"
#include "desktop/commands/encrypted_import.hpp"
#include "desktop/commands/export.hpp"
#include "desktop/commands/extension.hpp"
#include "desktop/commands/favicon.hpp"
#include "desktop/commands/folders.hpp"
#include "desktop/commands/health.hpp"
#include "desktop/commands/import.hpp"
#include "desktop/commands/items.hpp"
#include "desktop/commands/lifecycle.hpp"
#include "desktop/commands/master_password_change.hpp"
#include "desktop/commands/native.hpp"
#include "desktop/commands/onepassword_pux.hpp"
#include "desktop/commands/password.hpp"
#include "desktop/commands/password_reset.hpp"
#include "desktop/commands/recovery.hpp"
#include "desktop/commands/recovery_setup.hpp"
#include "desktop/commands/settings.hpp"
#include "desktop/commands/shares.hpp"
#include "desktop/commands/sync.hpp"
#include "desktop/commands/totp.hpp"
#include "desktop/commands/trash.hpp"
#include "desktop/commands/two_factor.hpp"
#include "desktop/commands/update.hpp"
#include "desktop/commands/windows.hpp"

namespace corvane::desktop::commands {

namespace {

constexpr CommandKind S = CommandKind::Sync;
constexpr CommandKind A = CommandKind::Async;
constexpr bool kStamps = true;
constexpr bool kNoStamp = false;
// A command whose subsystem is not built yet: answered as an unknown name.
constexpr CommandEntry kNotBuilt{};

constexpr CommandRow kRows[] = {
    // The shell itself.
    {"get_account_email", S, kNoStamp, kGetAccountEmail},
    {"get_app_status", S, kNoStamp, kGetAppStatus},
    {"block_for_critical_update", S, kNoStamp, kBlockForCriticalUpdate},
    {"get_update_recovery_state", S, kNoStamp, kGetUpdateRecoveryState},
    {"release_critical_update_gate", A, kNoStamp, kReleaseCriticalUpdateGate},
    {"enable_update_emergency_access", A, kNoStamp, kEnableUpdateEmergencyAccess},
    {"get_update_metadata", A, kNoStamp, kGetUpdateMetadata},
    {"open_settings_window", A, kNoStamp, kOpenSettingsWindow},
    {"approve_app_restart", S, kNoStamp, kApproveAppRestart},
    {"confirm_app_exit", S, kNoStamp, kConfirmAppExit},
    {"set_unsaved_editor", S, kNoStamp, kSetUnsavedEditor},
    {"update_native_language", S, kNoStamp, kUpdateNativeLanguage},
    {"is_biometric_available", S, kNoStamp, kIsBiometricAvailable},

    // Cloud sync and sign-in.
    {"rename_cloud_device", A, kStamps, kRenameCloudDevice},
    {"revoke_cloud_device", A, kStamps, kRevokeCloudDevice},
    {"list_cloud_devices", A, kStamps, kListCloudDevices},
    {"sync_now", A, kStamps, kSyncNow},
    {"cloud_logout", A, kStamps, kCloudLogout},
    {"cloud_login", A, kStamps, kCloudLogin},
    {"resolve_conflict", S, kStamps, kResolveConflict},
    {"reveal_conflict_fields", S, kStamps, kRevealConflictFields},
    {"get_conflicts", S, kStamps, kGetConflicts},
    {"get_sync_status", S, kNoStamp, kGetSyncStatus},

    // Unlock, account and recovery.
    {"unlock", A, kStamps, kUnlock},
    {"unlock_with_biometric", A, kStamps, kUnlockWithBiometric},
    {"setup_biometric", A, kStamps, kSetupBiometric},
    {"disable_biometric", S, kStamps, kDisableBiometric},
    {"register", A, kStamps, kRegister},
    {"recover_account", A, kStamps, kRecoverAccount},
    {"complete_recover_account_two_factor", A, kStamps, kCompleteRecoverAccountTwoFactor},
    {"cancel_pending_account_recovery", A, kNoStamp, kCancelPendingAccountRecovery},
    {"recover_with_recovery_code", A, kStamps, kRecoverWithRecoveryCode},
    {"complete_recovery_code_two_factor", A, kStamps, kCompleteRecoveryCodeTwoFactor},
    {"cancel_pending_recovery_code", A, kNoStamp, kCancelPendingRecoveryCode},
    {"setup_recovery_code", A, kStamps, kSetupRecoveryCode},
    {"request_password_reset", A, kStamps, kRequestPasswordReset},
    {"reset_password", A, kStamps, kResetPassword},
    {"complete_password_reset_two_factor", A, kStamps, kCompletePasswordResetTwoFactor},
    {"cancel_pending_password_reset", A, kNoStamp, kCancelPendingPasswordReset},
    {"delete_account", A, kStamps, kDeleteAccount},
    {"get_account_info", A, kStamps, kGetAccountInfo},
    {"resend_verification_email", A, kStamps, kResendVerificationEmail},
    {"verify_email", A, kStamps, kVerifyEmail},
    {"cloud_reauth_needed", S, kNoStamp, kCloudReauthNeeded},
    {"is_biometric_enabled", S, kNoStamp, kIsBiometricEnabled},
    {"is_unlocked", S, kNoStamp, kIsUnlocked},
    {"lock", S, kNoStamp, kLock},

    // Import, export, settings and password tools.
    {"get_setting", S, kStamps, kGetSetting},
    {"set_setting", S, kStamps, kSetSetting},
    {"get_auto_lock_timeout", S, kNoStamp, kGetAutoLockTimeout},
    {"set_auto_lock_timeout", S, kStamps, kSetAutoLockTimeout},
    {"get_global_shortcut_status", S, kNoStamp, kGetGlobalShortcutStatus},
    {"generate_emergency_kit", S, kStamps, kGenerateEmergencyKit},
    {"generate_password", S, kStamps, kGeneratePassword},
    {"generate_passphrase", S, kStamps, kGeneratePassphrase},
    {"evaluate_password_strength", S, kStamps, kEvaluatePasswordStrength},
    {"generate_totp", S, kStamps, kGenerateTotp},
    {"get_totp_remaining", S, kStamps, kGetTotpRemaining},
    {"get_favicon", A, kStamps, kGetFavicon},
    {"check_breaches", A, kStamps, kCheckBreaches},
    {"get_health_report", A, kStamps, kGetHealthReport},

    // Backups, logging and diagnostics.
    {"get_log_level", S, kNoStamp, kGetLogLevel},
    {"set_log_level", S, kNoStamp, kSetLogLevel},
    {"get_pending_crash_report", S, kNoStamp, kGetPendingCrashReport},
    {"record_frontend_event", S, kNoStamp, kRecordFrontendEvent},
    {"export_diagnostic_bundle", A, kNoStamp, kExportDiagnosticBundle},

    // Vault items and folders.
    {"get_vault_snapshot", A, kStamps, kGetVaultSnapshot},
    {"get_item", A, kStamps, kGetItem},
    {"save_item", A, kStamps, kSaveItem},
    {"delete_item", A, kStamps, kDeleteItem},
    {"search_items", S, kStamps, kSearchItems},
    {"list_folders", S, kStamps, kListFolders},
    {"create_folder", S, kStamps, kCreateFolder},
    {"rename_folder", S, kStamps, kRenameFolder},
    {"update_folder", S, kStamps, kUpdateFolder},
    {"delete_folder", S, kStamps, kDeleteFolder},
    // Trash.
    {"list_trash", S, kStamps, kListTrash},
    {"restore_item_from_trash", S, kStamps, kRestoreItemFromTrash},
    {"purge_trash_item", S, kStamps, kPurgeTrashItem},
    {"empty_trash", A, kStamps, kEmptyTrash},
    // Clipboard and integrity.
    {"clipboard_copy", S, kStamps, kClipboardCopy},
    {"clipboard_clear", S, kStamps, kClipboardClear},
    {"check_integrity", A, kStamps, kCheckIntegrity},
    // Backups.
    {"list_backups", S, kStamps, kListBackups},
    {"create_backup", A, kStamps, kCreateBackup},
    {"restore_backup", A, kStamps, kRestoreBackup},
    {"set_backup_protected", A, kStamps, kSetBackupProtected},
    // Export and import.
    {"export_encrypted_file", A, kStamps, kExportEncryptedFile},
    {"export_csv_file", A, kStamps, kExportCsvFile},
    {"preview_encrypted_import", A, kNoStamp, kPreviewEncryptedImport},
    {"import_encrypted_copy", A, kStamps, kImportEncryptedCopy},
    {"csv_headers", S, kNoStamp, kCsvHeaders},
    {"preview_import_data", A, kNoStamp, kPreviewImportData},
    {"commit_import_data", A, kStamps, kCommitImportData},
    {"preview_onepassword_pux", A, kNoStamp, kPreviewOnepasswordPux},
    {"commit_onepassword_pux", A, kStamps, kCommitOnepasswordPux},
    {"commit_onepassword_pux_restoring_deleted", A, kStamps, kCommitOnepasswordPuxRestoringDeleted},
    {"commit_onepassword_pux_aligning_hierarchy", A, kStamps,
     kCommitOnepasswordPuxAligningHierarchy},
    {"commit_onepassword_pux_restoring_deleted_and_aligning_hierarchy", A, kStamps,
     kCommitOnepasswordPuxRestoringDeletedAndAligningHierarchy},
    // Attachments.
    {"attachment_list", A, kStamps, kAttachmentList},
    {"attachment_list_decrypted", A, kStamps, kAttachmentListDecrypted},
    {"attachment_status", A, kStamps, kAttachmentStatus},
    {"attachment_create", A, kStamps, kAttachmentCreate},
    {"attachment_upload_chunk", A, kStamps, kAttachmentUploadChunk},
    {"attachment_upload_file", A, kStamps, kAttachmentUploadFile},
    {"attachment_upload_for_item", A, kStamps, kAttachmentUploadForItem},
    {"attachment_commit", A, kStamps, kAttachmentCommit},
    {"attachment_download_chunk", A, kStamps, kAttachmentDownloadChunk},
    {"attachment_download_file", A, kStamps, kAttachmentDownloadFile},
    {"attachment_open", A, kStamps, kAttachmentOpen},
    {"attachment_remove", A, kStamps, kAttachmentRemove},

    // Browser-extension bridge.
    {"get_extension_connection_status", S, kNoStamp, kGetExtensionConnectionStatus},

    // Account security: two-factor, passkeys, master password change, emergency kit.
    {"two_factor_setup", A, kStamps, kTwoFactorSetup},
    {"two_factor_confirm", A, kStamps, kTwoFactorConfirm},
    {"two_factor_status", A, kNoStamp, kTwoFactorStatus},
    {"two_factor_verify", A, kStamps, kTwoFactorVerify},
    {"two_factor_disable", A, kStamps, kTwoFactorDisable},
    {"two_factor_regenerate", A, kStamps, kTwoFactorRegenerate},
    {"two_factor_export", S, kNoStamp, kTwoFactorExport},
    {"two_factor_start_rotation", A, kStamps, kTwoFactorStartRotation},
    {"two_factor_confirm_rotation", A, kNoStamp, kTwoFactorConfirmRotation},
    {"two_factor_cancel_rotation", A, kNoStamp, kTwoFactorCancelRotation},
    {"two_factor_passkey_available", A, kNoStamp, kTwoFactorPasskeyAvailable},
    {"complete_recover_account_passkey", A, kStamps, kCompleteRecoverAccountPasskey},
    {"account_passkey_list", A, kNoStamp, kAccountPasskeyList},
    {"account_passkey_add", A, kStamps, kAccountPasskeyAdd},
    {"account_passkey_rename", A, kNoStamp, kAccountPasskeyRename},
    {"account_passkey_revoke", A, kStamps, kAccountPasskeyRevoke},
    {"cancel_account_passkey", S, kNoStamp, kCancelAccountPasskey},
    {"master_password_change", A, kStamps, kMasterPasswordChange},
    {"master_password_change_init_raw", A, kStamps, kMasterPasswordChangeInitRaw},
    {"master_password_change_batch_raw", A, kStamps, kMasterPasswordChangeBatchRaw},
    {"master_password_change_commit_raw", A, kStamps, kMasterPasswordChangeCommitRaw},
    {"master_password_change_abort", A, kStamps, kMasterPasswordChangeAbort},
    {"export_emergency_kit_pdf", A, kStamps, kExportEmergencyKitPdf},

    // Sharing and emergency access.
    {"share_create", A, kStamps, kShareCreate},
    {"share_get_recipient_pubkeys", A, kStamps, kShareGetRecipientPubkeys},
    {"share_sent", A, kStamps, kShareSent},
    {"share_inbox", A, kStamps, kShareInbox},
    {"share_get_item", A, kStamps, kShareGetItem},
    {"share_dismiss", A, kStamps, kShareDismiss},
    {"share_revoke", A, kStamps, kShareRevoke},
    {"emergency_invite", A, kStamps, kEmergencyInvite},
    {"emergency_invite_raw", A, kStamps, kEmergencyInviteRaw},
    {"emergency_list_outgoing", A, kStamps, kEmergencyListOutgoing},
    {"emergency_list_incoming", A, kStamps, kEmergencyListIncoming},
    {"emergency_accept", A, kStamps, kEmergencyAccept},
    {"emergency_rotate", A, kStamps, kEmergencyRotate},
    {"emergency_revoke", A, kStamps, kEmergencyRevoke},
    {"emergency_request_access", A, kStamps, kEmergencyRequestAccess},
    {"emergency_approve", A, kStamps, kEmergencyApprove},
    {"emergency_reject", A, kStamps, kEmergencyReject},
    {"emergency_get_vault", A, kStamps, kEmergencyGetVault},
    {"emergency_unlock_vault", A, kStamps, kEmergencyUnlockVault},
};

// A built command must run the way its row says, or a sync row would run a task (or
// the reverse) without anyone noticing.
constexpr bool entries_match_rows() {
    for (const CommandRow& row : kRows) {
        if (row.entry.built && row.entry.kind != row.kind) return false;
    }
    return true;
}
static_assert(entries_match_rows(), "a command's entry and its row disagree on sync/async");

}  // namespace

std::span<const CommandRow> command_rows() { return kRows; }

}  // namespace corvane::desktop::commands

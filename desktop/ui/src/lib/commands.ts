// The backend commands the interface calls, with the argument object each one takes (camelCase
// keys), the JSON it answers and the error codes it is documented to fail with. `invoke` is
// typed against this map, so a misspelt command, a missing or misnamed argument, or a code a
// screen tests for that the command never gives fails the type check. A command the interface
// starts to call gets its row here first.
//
// Error codes are those a screen sees after `normalizeError`: the application error codes, and
// for a refused cloud authentication request the cloud's own code ("auth/…", "rate_limit/…").
// Every command can also fail with "invalid_input" (the update gate refuses it) and "internal"
// (anything else, and the framework's plain-text answers). The codes listed are what the
// backend documents; a screen still ends every branch on the code with a default.

/** The application error codes other than the structured authentication refusal. */
export type AppErrorCode =
	| 'wrong_password'
	| 'session_locked'
	| 'rate_limited'
	| 'database_error'
	| 'network_error'
	| 'auth_expired'
	| 'two_factor_required'
	| 'reauth_required'
	| 'restart_required'
	| 'sync_conflict'
	| 'key_material_invalid'
	| 'invalid_input'
	| 'secret_key_not_found'
	| 'not_found'
	| 'cancelled'
	| 'internal';

/** The code of a refused cloud authentication request, or of a failed passkey ceremony. */
export type CloudAuthCode = `auth/${string}` | `rate_limit/${string}`;

type Always = 'internal' | 'invalid_input';
type VaultErrors = Always | 'session_locked' | 'database_error';
type CloudErrors = Always | 'session_locked' | 'network_error' | 'auth_expired' | 'reauth_required' | CloudAuthCode;

type NoArgs = Record<string, never>;

/** An emergency-access grant as the service reports it, for either side; times end in "+00:00". */
export interface EmergencyContact {
	id: string;
	grantor_user_id: string;
	grantor_email: string | null;
	grantee_user_id: string | null;
	grantee_email: string;
	status: string;
	wait_hours: number;
	permission: string;
	created_at: string;
	accepted_at: string | null;
	is_stale: boolean;
	active_request_id: string | null;
	active_request_status: string | null;
	active_request_auto_approve_at: string | null;
}

/** An invitation whose wrap and signature the caller made; byte strings in standard base64. */
export interface EmergencyInviteArgs {
	grantee_email: string;
	wait_hours: number;
	permission: string;
	enc_vault_key_b64: string;
	grantor_signature_b64: string;
	ephemeral_x25519_pk_b64?: string | null;
	created_at_rfc3339?: string | null;
}

/** A granted vault as the service handed it out, byte strings in standard base64. */
export interface EmergencyVault {
	enc_vault_key_for_grantee_b64: string;
	ephemeral_x25519_pk_b64: string | null;
	folders: { id: string; name_b64: string; parent_id: string | null; revision: number; updated_at: string }[];
	grantor_signature_b64: string;
	grantor_user_id: string;
	items: {
		data_b64: string;
		deleted: boolean;
		enc_item_key_b64: string | null;
		favorite: boolean;
		folder_id: string | null;
		id: string;
		revision: number;
		updated_at: string;
	}[];
}

/** A granted vault opened after its signature verified: the grantor's items as plaintext JSON. */
export interface UnlockedEmergencyVault {
	ephemeral_x25519_pk_b64: string;
	grantor_ed25519_pk_available: boolean;
	grantor_ed25519_pk_b64: string;
	grantor_user_id: string;
	items: unknown[];
	signature_b64: string;
	signature_verified: boolean;
	skipped: number;
	total: number;
}

/** The second factor as the service reports it. */
export interface TwoFactorStatus {
	enabled: boolean;
	recovery_codes_remaining: number;
	confirmed_at: string | null;
}

/** The service's login answer as the second-factor relay hands it on; byte strings as numbers. */
export interface TwoFactorLogin {
	access_token: string;
	refresh_token: string;
	enc_symmetric_key: number[];
	kdf_params: { algorithm: string; memory_kb: number; iterations: number; parallelism: number };
	device_id: string;
	key_generation: number;
	enc_vault_key: number[];
	enc_share_ed25519_sk: number[];
	enc_share_x25519_sk: number[];
	share_ed25519_pk: number[];
	share_x25519_pk: number[];
	totp_enabled: boolean;
	email_verified: boolean;
	csrf_token?: string;
}

interface Command<Args, Result, Errors extends string = never> {
	args: Args;
	result: Result;
	errors: Errors | Always;
}

// ---- Records the commands answer ----

export type AppStatus = 'first_run' | 'locked' | 'unlocked';

export interface ItemSummary {
	id: string;
	name: string;
	subtitle?: string | null;
	/** The kind's display name: "Login", "Secure Note", "Credit Card", … */
	item_type: string;
	favorite?: boolean;
	folder_id?: string | null;
	tags?: string[];
	/** The host of the first web address. */
	website?: string | null;
	/** null for an item stored without its creation time. */
	created_at?: string | null;
	updated_at?: string;
}

export interface Folder {
	id: string;
	name: string;
	parent_id?: string | null;
}

export interface VaultSnapshot {
	items: ItemSummary[];
	folders: Folder[];
}

/** The answer of every unlock and of a completed sign-in on a new device. */
export interface UnlockResult extends VaultSnapshot {
	success?: boolean;
	email: string;
}

/** The answer of registration and of a password reset. */
export interface RegisterResult {
	secret_key_display: string;
	success?: boolean;
	/** The cloud holds the account but this device must sign in again. */
	requires_reauth: boolean;
}

export interface RecoverByCodeResult extends VaultSnapshot {
	success?: boolean;
	email: string;
	secret_key_display: string;
	requires_reauth: boolean;
}

export interface PasswordStrength {
	password?: string;
	/** 0 (very weak) to 4 (very strong). */
	score: number;
	crack_time?: string;
}

export interface GeneratedPassword {
	password: string;
	score: number;
	crack_time: string;
}

export interface PasswordRequest {
	length: number;
	uppercase: boolean;
	lowercase: boolean;
	digits: boolean;
	symbols: boolean;
}

export interface PassphraseRequest {
	words: number;
	separator: string;
	capitalize: boolean;
	include_number: boolean;
}

export interface AccountInfo {
	email: string;
	email_verified: boolean;
	item_count: number;
	device_count: number;
}

export type SyncState = 'not_configured' | 'idle' | 'syncing' | 'error' | 'offline';

export interface SyncStatusRecord {
	state: SyncState;
	server_url?: string | null;
	last_sync?: string | null;
	pending_changes?: number;
	error_message?: string | null;
}

export interface SyncResult {
	items_pulled: number;
	items_pushed: number;
	conflicts: number;
	auto_merged: number;
}

export interface CloudDevice {
	id: string;
	name: string;
	device_type: string;
	last_sync?: string | null;
	is_current: boolean;
}

export interface ConflictVersion {
	name: string | null;
	item_type: string | null;
	updated_at: string | null;
	deleted: boolean;
	favorite: boolean;
	folder_id: string | null;
}

export interface ConflictFieldDiff {
	label: string;
	field_type: string;
	sensitive: boolean;
	local_value: string | null;
	remote_value: string | null;
	local_present: boolean;
	remote_present: boolean;
}

export interface Conflict {
	item_id: string;
	detected_at: string;
	remote_metadata_complete: boolean;
	remote_content_verified: boolean;
	local_resolution_ready: boolean;
	/** null when the item has no local row */
	local: ConflictVersion | null;
	/** null when the remote metadata is incomplete */
	remote: ConflictVersion | null;
	field_changes: ConflictFieldDiff[];
	notes_changed: boolean;
	tags_changed: boolean;
	preview_error: boolean;
}

export interface ItemField {
	id: string;
	label: string;
	field_type: string;
	value: string;
	hidden: boolean;
}

export interface ItemSection {
	id: string;
	label: string;
	fields: ItemField[];
}

/** The full item of `get_item`, written back whole by `save_item`. */
export interface VaultItem {
	id: string;
	name: string;
	item_type: string;
	favorite: boolean;
	folder_id: string | null;
	notes: string;
	tags: string[];
	sections: ItemSection[];
	passkey_data?: unknown;
	created_at: string;
	updated_at: string;
	history: { timestamp: string; data: string }[];
}

export interface Favicon {
	domain: string;
	data_base64: string;
	content_type: string;
}

/** One finding of the local health report. */
export interface HealthIssue {
	item_id: string;
	item_name: string;
	severity?: string;
	kind?: string;
	detail?: number | null;
}

export interface HealthReport {
	score: number;
	weak: HealthIssue[];
	reused: HealthIssue[];
	insecure_sites: HealthIssue[];
	missing_2fa: HealthIssue[];
}

export interface BreachRow {
	item_id: string;
	item_name: string;
	count: number;
}

/** The payload of "breach-check-progress": ranges answered so far of those to ask for. */
export interface BreachProgress {
	done: number;
	total: number;
}

export interface TrashRow {
	id: string;
	name: string;
	subtitle?: string | null;
	item_type: string;
	/** The time of deletion. */
	updated_at: string;
}

/** How a backup was verified and what retention knows of it. */
export interface BackupSafety {
	verification_version: number;
	verified_at?: string;
	deleted_item_count: number;
	folder_count: number;
	independent_version_count: number;
	protected: boolean;
	weekly_checkpoint: boolean;
	automatic: boolean;
	parent_sha256?: string;
}

/** A registered local backup, as "backup_meta.json" holds it. */
export interface BackupMeta {
	filename: string;
	sha256: string;
	created_at: string;
	item_count: number;
	account_filename?: string;
	account_sha256?: string;
	safety: BackupSafety;
}

export interface ExportFileResult {
	path: string;
	bytes_written: number;
	item_count: number;
}

export interface ImportPreview {
	importable: number;
	collections_importable: number;
	new_items: number;
	new_collections: number;
	deleted_items: number;
	deleted_collections: number;
	hierarchy_mismatches: number;
	[member: string]: unknown;
}

/** What an import reports; the interface shows the counts it finds. */
export type ImportReport = Record<string, unknown>;

export type ImportSource = 'chrome_csv' | 'bitwarden_json' | 'onepassword_csv' | 'lastpass_csv' | 'generic_csv';

export interface ColumnMapping {
	name: string | null;
	username: string | null;
	password: string | null;
	url: string | null;
	notes: string | null;
	totp: string | null;
}

/** One attachment of an item, its name decrypted. */
export interface AttachmentRow {
	id: string;
	item_id: string;
	filename: string;
	size_bytes: number;
	chunk_count: number;
	mime_type_hint: string | null;
	status: string;
	created_at: string;
	committed_at: string | null;
}

export interface UploadedAttachment {
	attachment_id: string;
	size_bytes: number;
	chunk_count: number;
	filename: string;
	mime_type_hint: string | null;
}

export interface OpenedAttachment {
	size_bytes: number;
	filename: string;
}

/** The raw attachment commands' records: sealed bytes as base64, as the service keeps them. */
export interface CreateAttachmentArgs {
	item_id: string;
	filename_encrypted_b64: string;
	size_bytes: number;
	chunk_count: number;
	enc_attachment_key_b64: string;
	mime_type_hint?: string | null;
}

export interface AttachmentStatus {
	id: string;
	status: string;
	uploaded_chunks: number[];
	chunk_count: number;
}

export interface AttachmentInfo {
	id: string;
	item_id: string;
	filename_encrypted_b64: string;
	size_bytes: number;
	chunk_count: number;
	enc_attachment_key_b64: string | null;
	mime_type_hint: string | null;
	status: string;
	created_at: string;
	committed_at: string | null;
}

export interface FrontendEvent {
	id: string;
	category: 'render' | 'handled' | 'uncaught' | 'unhandled_rejection';
	kind: string;
	surface: 'settings' | 'vault';
	frames: { line: number; column: number }[];
}

/** How urgent the update the manifest offers is, and whether the vault may be read until it is installed. */
export interface UpdateMetadata {
	priority: 'optional' | 'recommended' | 'critical';
	critical_reason: string | null;
	critical_local_access: 'blocked' | 'read_only' | null;
}

/** The whole master password change's answer. */
export interface MasterPasswordChangeResult {
	items_uploaded: number;
	key_generation: number;
	new_enc_vault_key_b64: string;
	new_revision: number;
}

/** The steps of the service's master password change, as the step commands pass them through; byte strings as numbers. */
export interface MasterPasswordChangeInitRequest {
	old_auth_hash: string;
	new_auth_hash_doubled: string;
	new_enc_symmetric_key: number[];
	new_enc_vault_key: number[];
	new_enc_share_ed25519_sk: number[];
	new_enc_share_x25519_sk: number[];
	new_kdf_params: { algorithm: string; memory_kb: number; iterations: number; parallelism: number };
	items_expected: number;
}

export interface MasterPasswordChangeInitResponse {
	session_id: string;
	upload_batch_limit: number;
	expires_at: string;
}

export interface MasterPasswordChangeBatchRequest {
	items: { item_id: string; data: number[]; enc_item_key: number[] }[];
	folders?: { folder_id: string; name: number[] }[];
}

export interface MasterPasswordChangeBatchResponse {
	items_uploaded: number;
	items_expected: number;
}

export interface MasterPasswordChangeCommitResponse {
	key_generation: number;
	new_revision: number;
	stale_emergency_contact_ids: string[];
}

/** A passkey registered with the cloud account. */
export interface AccountPasskey {
	id: string;
	name: string;
	rp_id: string;
	created_at: string;
	last_used_at: string | null;
}

/** The account's passkeys; `available` is true only when this computer can use them too. */
export interface AccountPasskeyList {
	available: boolean;
	rp_id: string | null;
	origins: string[] | null;
	credentials: AccountPasskey[];
}

// ---- The commands ----

/** One share as the sent and received lists show it; times RFC 3339 with "+00:00". */
export interface ShareRow {
	id: string;
	sender_user_id: string;
	recipient_user_id: string;
	item_id: string;
	permission: string;
	expires_at: string | null;
	created_at: string;
	recipient_dismissed_at: string | null;
	fingerprint_hex: string;
	peer_email: string | null;
}

/** Another user's sharing keys; the fingerprint is computed from the two keys. */
export interface RecipientPubkeys {
	user_id: string;
	email: string;
	x25519_pk_b64: string;
	ed25519_pk_b64: string;
	fingerprint_hex: string;
}

/** A received share, opened: the sender's item JSON as text. */
export interface SharedItem {
	item_plaintext: string;
	sender_email: string;
	sender_pk_fingerprint_hex: string;
	share: {
		created_at: string;
		expires_at: string | null;
		id: string;
		item_id: string;
		permission: string;
		recipient_user_id: string;
		sender_user_id: string;
	};
}

export interface Commands {
	// The shell
	get_account_email: Command<NoArgs, string | null>;
	get_app_status: Command<NoArgs, AppStatus>;
	block_for_critical_update: Command<NoArgs, null>;
	get_update_recovery_state: Command<NoArgs, boolean>;
	release_critical_update_gate: Command<NoArgs, boolean, 'network_error'>;
	enable_update_emergency_access: Command<NoArgs, null, 'network_error'>;
	/** Fails with the request's plain text ("internal" after `normalizeError`). */
	get_update_metadata: Command<NoArgs, UpdateMetadata | null>;
	open_settings_window: Command<{ section?: string; title?: string }, null>;
	approve_app_restart: Command<{ approved: boolean }, null>;
	confirm_app_exit: Command<NoArgs, null>;
	set_unsaved_editor: Command<{ dirty: boolean }, null>;
	update_native_language: Command<{ locale: string }, null>;
	is_biometric_available: Command<NoArgs, boolean>;

	// Unlock, account and recovery
	unlock: Command<
		{ password: string; secretKeyOverride?: string },
		UnlockResult,
		'wrong_password' | 'rate_limited' | 'secret_key_not_found' | 'database_error' | 'key_material_invalid'
	>;
	unlock_with_biometric: Command<NoArgs, UnlockResult, 'not_found' | 'database_error' | 'key_material_invalid'>;
	setup_biometric: Command<{ password: string }, null, 'wrong_password' | 'secret_key_not_found'>;
	disable_biometric: Command<NoArgs, null>;
	is_biometric_enabled: Command<NoArgs, boolean>;
	cloud_reauth_needed: Command<NoArgs, boolean>;
	lock: Command<NoArgs, null>;
	register: Command<{ email: string; password: string }, RegisterResult, CloudErrors>;
	recover_account: Command<
		{ email: string; password: string; secretKey: string; overwrite?: boolean },
		UnlockResult,
		CloudErrors | 'wrong_password' | 'two_factor_required' | 'key_material_invalid' | 'database_error'
	>;
	complete_recover_account_two_factor: Command<
		{ codeOrRecovery: string },
		UnlockResult,
		CloudErrors | 'wrong_password' | 'key_material_invalid' | 'database_error'
	>;
	cancel_pending_account_recovery: Command<NoArgs, null>;
	recover_with_recovery_code: Command<
		{ email: string; recoveryCode: string; newPassword: string; overwrite?: boolean; totpCode?: string },
		RecoverByCodeResult,
		CloudErrors | 'wrong_password' | 'two_factor_required' | 'key_material_invalid'
	>;
	complete_recovery_code_two_factor: Command<
		{ codeOrRecovery: string },
		RecoverByCodeResult,
		CloudErrors | 'wrong_password' | 'key_material_invalid'
	>;
	cancel_pending_recovery_code: Command<NoArgs, null>;
	setup_recovery_code: Command<NoArgs, { recovery_code: string; enc_recovery_key: number[] }, CloudErrors>;
	request_password_reset: Command<{ email: string }, null, 'network_error'>;
	reset_password: Command<
		{ token: string; email: string; newPassword: string; totpCode?: string },
		RegisterResult,
		CloudErrors | 'two_factor_required' | 'rate_limited' | 'wrong_password' | 'key_material_invalid' | 'database_error'
	>;
	complete_password_reset_two_factor: Command<
		{ codeOrRecovery: string },
		RegisterResult,
		CloudErrors | 'rate_limited' | 'wrong_password' | 'key_material_invalid' | 'database_error'
	>;
	cancel_pending_password_reset: Command<NoArgs, null>;
	delete_account: Command<NoArgs, null, CloudErrors>;
	get_account_info: Command<NoArgs, AccountInfo, CloudErrors>;
	resend_verification_email: Command<NoArgs, null, CloudErrors>;
	verify_email: Command<{ code: string }, null, CloudErrors>;

	// Cloud sync
	get_sync_status: Command<NoArgs, SyncStatusRecord>;
	sync_now: Command<NoArgs, SyncResult, CloudErrors | 'sync_conflict'>;
	cloud_logout: Command<NoArgs, null, CloudErrors>;
	// The re-authentication of this device with its password alone, and the code of a sign-in
	// parked for its second factor.
	cloud_sign_in_again: Command<{ password: string }, { device_id: string; server_url: string }, CloudErrors | 'two_factor_required' | 'wrong_password' | 'secret_key_not_found' | 'key_material_invalid' | 'rate_limited'>;
	cloud_login_two_factor: Command<{ code: string }, { device_id: string; server_url: string }, CloudErrors | 'not_found' | 'auth_request'>;
	list_cloud_devices: Command<NoArgs, CloudDevice[], CloudErrors>;
	revoke_cloud_device: Command<{ deviceId: string }, null, CloudErrors>;
	rename_cloud_device: Command<{ deviceId: string; name: string }, null, CloudErrors>;
	get_conflicts: Command<NoArgs, Conflict[], VaultErrors>;
	resolve_conflict: Command<
		{ itemId: string; keep: 'local' | 'remote'; expectedDetectedAt?: string; expectedLocalUpdatedAt?: string },
		null,
		VaultErrors | 'sync_conflict' | 'not_found'
	>;
	reveal_conflict_fields: Command<
		{ itemId: string; expectedDetectedAt: string; expectedLocalUpdatedAt?: string },
		ConflictFieldDiff[],
		VaultErrors | 'sync_conflict' | 'not_found'
	>;

	// Settings and password tools
	get_setting: Command<{ key: string }, string | null, VaultErrors>;
	set_setting: Command<{ key: string; value: string }, null, VaultErrors>;
	get_auto_lock_timeout: Command<NoArgs, number>;
	set_auto_lock_timeout: Command<{ seconds: number }, null, VaultErrors>;
	get_global_shortcut_status: Command<NoArgs, { show_registered: boolean; lock_registered: boolean }>;
	evaluate_password_strength: Command<{ pw: string }, PasswordStrength>;
	generate_password: Command<{ req: PasswordRequest }, GeneratedPassword>;
	generate_passphrase: Command<{ req: PassphraseRequest }, GeneratedPassword>;
	generate_totp: Command<{ secretUri: string }, string>;
	get_totp_remaining: Command<{ period: number }, number>;
	get_favicon: Command<{ domain: string }, Favicon | null, VaultErrors>;
	check_breaches: Command<NoArgs, BreachRow[], VaultErrors | 'network_error' | 'cancelled'>;
	cancel_breach_check: Command<NoArgs, null>;
	get_health_report: Command<NoArgs, HealthReport, VaultErrors>;

	// Diagnostics
	get_pending_crash_report: Command<NoArgs, string | null>;
	record_frontend_event: Command<{ event: FrontendEvent }, string>;
	export_diagnostic_bundle: Command<NoArgs, string>;

	// Items, folders, trash, clipboard
	get_vault_snapshot: Command<NoArgs, VaultSnapshot, VaultErrors>;
	get_item: Command<{ id: string }, VaultItem, VaultErrors | 'not_found'>;
	save_item: Command<{ item: VaultItem; expectedUpdatedAt?: string }, null, VaultErrors | 'sync_conflict' | 'not_found'>;
	delete_item: Command<{ id: string }, null, VaultErrors | 'not_found'>;
	create_folder: Command<{ name: string; parentId?: string }, string, VaultErrors>;
	update_folder: Command<{ id: string; newName: string; newParentId?: string | null }, null, VaultErrors | 'not_found'>;
	delete_folder: Command<{ id: string }, null, VaultErrors | 'not_found'>;
	list_trash: Command<NoArgs, TrashRow[], VaultErrors>;
	restore_item_from_trash: Command<{ id: string }, null, VaultErrors | 'not_found'>;
	purge_trash_item: Command<{ id: string }, null, VaultErrors | 'not_found'>;
	empty_trash: Command<NoArgs, number, VaultErrors>;
	clipboard_copy: Command<{ text: string; clearAfterSecs?: number }, null>;
	clipboard_clear: Command<NoArgs, null>;
	clipboard_read_restore_link: Command<NoArgs, string | null>;

	// Backups, import and export
	list_backups: Command<NoArgs, BackupMeta[], VaultErrors>;
	create_backup: Command<NoArgs, BackupMeta, VaultErrors>;
	restore_backup: Command<{ filename: string; sha256: string }, null, VaultErrors | 'restart_required'>;
	set_backup_protected: Command<{ filename: string; sha256: string; protected: boolean }, BackupMeta, VaultErrors>;
	export_encrypted_file: Command<{ path: string; exportPassword: string }, ExportFileResult, VaultErrors>;
	export_csv_file: Command<{ path: string }, ExportFileResult, VaultErrors>;
	csv_headers: Command<{ content: string }, string[]>;
	preview_import_data: Command<{ source: ImportSource; content: string; mapping: ColumnMapping | null }, ImportPreview, VaultErrors>;
	commit_import_data: Command<{ source: ImportSource; content: string; mapping: ColumnMapping | null }, ImportReport, VaultErrors>;
	preview_encrypted_import: Command<{ data: string; exportPassword: string }, ImportPreview, VaultErrors | 'wrong_password'>;
	import_encrypted_copy: Command<{ data: string; exportPassword: string }, ImportReport, VaultErrors | 'wrong_password'>;

	// Attachments
	attachment_list_decrypted: Command<{ itemId?: string | null }, AttachmentRow[], CloudErrors>;
	attachment_upload_for_item: Command<
		{ itemId: string; plaintextPath: string; mimeTypeHint?: string | null },
		UploadedAttachment,
		CloudErrors
	>;
	attachment_open: Command<{ attachmentId: string; outputPath: string }, OpenedAttachment, CloudErrors | 'not_found' | 'wrong_password'>;
	attachment_remove: Command<{ attachmentId: string }, null, CloudErrors>;
	attachment_create: Command<{ args: CreateAttachmentArgs }, { attachment_id: string; upload_chunk_size: number }, CloudErrors>;
	attachment_upload_chunk: Command<{ attachmentId: string; idx: number; chunkB64: string }, null, CloudErrors>;
	attachment_upload_file: Command<
		{ attachmentId: string; encryptedPath: string; chunkSize?: number | null },
		AttachmentStatus,
		CloudErrors
	>;
	attachment_status: Command<{ attachmentId: string }, AttachmentStatus, CloudErrors>;
	attachment_commit: Command<{ attachmentId: string }, null, CloudErrors>;
	attachment_list: Command<{ itemId?: string | null }, AttachmentInfo[], CloudErrors>;
	attachment_download_chunk: Command<{ attachmentId: string; idx: number }, string, CloudErrors>;
	attachment_download_file: Command<{ attachmentId: string; outputPath: string }, AttachmentStatus, CloudErrors>;

	// Browser extension
	get_extension_connection_status: Command<NoArgs, { recently_connected: boolean }>;

	// Account security
	two_factor_status: Command<NoArgs, TwoFactorStatus, CloudErrors>;
	two_factor_setup: Command<NoArgs, { secret_base32: string; otpauth_uri: string }, CloudErrors>;
	two_factor_confirm: Command<{ code: string }, { recovery_codes: string[] }, CloudErrors>;
	two_factor_disable: Command<{ password: string }, null, CloudErrors | 'wrong_password'>;
	two_factor_regenerate: Command<{ password: string }, { recovery_codes: string[] }, CloudErrors | 'wrong_password'>;
	two_factor_export: Command<{ path: string; recoveryCodes: string[] }, null, Always | 'session_locked'>;
	two_factor_verify: Command<
		{ serverUrl: string; pendingToken: string; codeOrRecovery: string; deviceName?: string | null },
		TwoFactorLogin,
		CloudErrors
	>;
	two_factor_start_rotation: Command<
		{ password: string; code: string },
		{ rotation_id: string; secret_base32: string; otpauth_uri: string },
		CloudErrors | 'wrong_password'
	>;
	two_factor_confirm_rotation: Command<{ rotationId: string; code: string }, TwoFactorStatus, CloudErrors>;
	two_factor_cancel_rotation: Command<{ rotationId: string }, null, CloudErrors>;
	two_factor_passkey_available: Command<NoArgs, boolean, CloudErrors>;
	complete_recover_account_passkey: Command<
		{ requestId: string },
		UnlockResult,
		CloudErrors | 'wrong_password' | 'key_material_invalid' | 'database_error'
	>;
	cancel_account_passkey: Command<{ requestId: string }, null>;
	account_passkey_list: Command<NoArgs, AccountPasskeyList, CloudErrors>;
	account_passkey_add: Command<{ name: string; password: string; code: string; requestId: string }, null, CloudErrors | 'wrong_password'>;
	account_passkey_rename: Command<{ id: string; name: string }, null, CloudErrors>;
	account_passkey_revoke: Command<{ id: string; password: string; code: string }, null, CloudErrors | 'wrong_password'>;
	master_password_change: Command<
		{ oldPassword: string; newPassword: string },
		MasterPasswordChangeResult,
		CloudErrors | 'wrong_password' | 'secret_key_not_found' | 'database_error'
	>;
	master_password_change_init_raw: Command<{ req: MasterPasswordChangeInitRequest }, MasterPasswordChangeInitResponse, CloudErrors>;
	master_password_change_batch_raw: Command<
		{ sessionId: string; req: MasterPasswordChangeBatchRequest },
		MasterPasswordChangeBatchResponse,
		CloudErrors
	>;
	master_password_change_commit_raw: Command<{ sessionId: string }, MasterPasswordChangeCommitResponse, CloudErrors>;
	master_password_change_abort: Command<{ sessionId: string }, null, CloudErrors>;
	export_emergency_kit_pdf: Command<
		{ path: string },
		{ path: string; bytes_written: number; server_notified: boolean },
		VaultErrors | 'secret_key_not_found'
	>;

	// Sharing (the interface keeps its sharing section hidden)
	share_create: Command<
		{
			itemId: string;
			recipientUserId: string;
			recipientEmail: string;
			recipientX25519PkB64: string;
			recipientEd25519PkB64: string;
			permission: string;
			expiresAtRfc3339?: string | null;
		},
		string,
		CloudErrors
	>;
	share_get_recipient_pubkeys: Command<
		{ email: string; confirmedFingerprintHex?: string },
		RecipientPubkeys,
		CloudErrors
	>;
	share_sent: Command<NoArgs, ShareRow[], CloudErrors>;
	share_inbox: Command<NoArgs, ShareRow[], CloudErrors>;
	share_get_item: Command<{ shareId: string }, SharedItem, CloudErrors>;
	share_dismiss: Command<{ shareId: string }, null, CloudErrors>;
	share_revoke: Command<{ shareId: string }, null, CloudErrors>;
	// Emergency access
	emergency_invite: Command<
		{ granteeEmail: string; waitHours: number; permission: string; expectedFingerprintHex: string },
		{ grantee_user_id: string; grantee_email: string; grantee_fingerprint_hex: string },
		CloudErrors
	>;
	emergency_invite_raw: Command<{ args: EmergencyInviteArgs }, null, CloudErrors>;
	emergency_rotate: Command<
		{
			contactId: string;
			granteeEmail: string;
			granteeUserId?: string | null;
			waitHours: number;
			permission: string;
			createdAtRfc3339: string;
			expectedFingerprintHex: string;
		},
		null,
		CloudErrors
	>;
	emergency_list_outgoing: Command<NoArgs, EmergencyContact[], CloudErrors>;
	emergency_list_incoming: Command<NoArgs, EmergencyContact[], CloudErrors>;
	emergency_accept: Command<{ contactId: string }, null, CloudErrors>;
	emergency_revoke: Command<{ contactId: string }, null, CloudErrors>;
	emergency_request_access: Command<{ contactId: string }, { id: string; auto_approve_at: string }, CloudErrors>;
	emergency_approve: Command<{ requestId: string }, null, CloudErrors>;
	emergency_reject: Command<{ requestId: string }, null, CloudErrors>;
	emergency_get_vault: Command<{ requestId: string }, EmergencyVault, CloudErrors>;
	emergency_unlock_vault: Command<{ requestId: string }, UnlockedEmergencyVault, CloudErrors>;
}

/** The commands whose request body is the raw bytes of a 1Password archive. */
export interface RawCommands {
	preview_onepassword_pux: Command<Uint8Array, ImportPreview, VaultErrors>;
	commit_onepassword_pux: Command<Uint8Array, ImportReport, VaultErrors>;
	commit_onepassword_pux_restoring_deleted: Command<Uint8Array, ImportReport, VaultErrors>;
	commit_onepassword_pux_aligning_hierarchy: Command<Uint8Array, ImportReport, VaultErrors>;
	commit_onepassword_pux_restoring_deleted_and_aligning_hierarchy: Command<Uint8Array, ImportReport, VaultErrors>;
}

export type CommandName = keyof Commands;
export type RawCommandName = keyof RawCommands;
export type ArgsOf<K extends CommandName> = Commands[K]['args'];
export type ResultOf<K extends CommandName | RawCommandName> = K extends CommandName
	? Commands[K]['result']
	: K extends RawCommandName
		? RawCommands[K]['result']
		: never;
export type ErrorOf<K extends CommandName | RawCommandName> = K extends CommandName
	? Commands[K]['errors']
	: K extends RawCommandName
		? RawCommands[K]['errors']
		: never;

/** The argument list of `invoke`: optional when the command takes no required argument. */
export type InvokeArgs<K extends CommandName> = NoArgs extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

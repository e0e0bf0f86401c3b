-- Version 1 of the schema, as earlier builds made it: their data folders must keep opening.
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE accounts(
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    auth_verifier TEXT NOT NULL,
    enc_symmetric_key BLOB NOT NULL,
    kdf_algorithm TEXT NOT NULL,
    kdf_memory_kb INTEGER NOT NULL,
    kdf_iterations INTEGER NOT NULL,
    kdf_parallelism INTEGER NOT NULL,
    enc_vault_key BLOB NOT NULL,
    enc_share_ed25519_sk BLOB NOT NULL,
    enc_share_x25519_sk BLOB NOT NULL,
    share_ed25519_pk BLOB NOT NULL,
    share_x25519_pk BLOB NOT NULL,
    share_pubkey_fingerprint BLOB NOT NULL,
    key_generation INTEGER NOT NULL,
    email_verified INTEGER NOT NULL,
    verification_code TEXT NOT NULL,
    revision INTEGER NOT NULL,
    created_at TEXT NOT NULL);
CREATE TABLE totp(
    account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    enabled INTEGER NOT NULL);
CREATE TABLE totp_codes(
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    kind INTEGER NOT NULL,
    code TEXT NOT NULL,
    used INTEGER NOT NULL,
    PRIMARY KEY(account_id, kind, code)) WITHOUT ROWID;
CREATE TABLE recovery(
    account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    auth_verifier TEXT NOT NULL,
    enc_recovery_key BLOB NOT NULL,
    enc_vault_key BLOB NOT NULL,
    enc_share_ed25519_sk BLOB NOT NULL,
    enc_share_x25519_sk BLOB NOT NULL);
CREATE TABLE reset_tokens(
    token_hash TEXT PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    expires_at INTEGER NOT NULL);
CREATE TABLE devices(
    id BLOB PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    device_type TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_sync TEXT,
    revoked INTEGER NOT NULL);
CREATE INDEX devices_by_account ON devices(account_id);
CREATE TABLE access_tokens(
    token_hash TEXT PRIMARY KEY,
    device_id BLOB NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    expires_at INTEGER NOT NULL);
CREATE INDEX access_tokens_by_device ON access_tokens(device_id);
CREATE TABLE refresh_tokens(
    token_hash TEXT PRIMARY KEY,
    device_id BLOB NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    current INTEGER NOT NULL);
CREATE INDEX refresh_tokens_by_device ON refresh_tokens(device_id);
CREATE TABLE items(
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    id BLOB NOT NULL,
    revision INTEGER NOT NULL,
    data BLOB NOT NULL,
    enc_item_key BLOB,
    updated_at TEXT NOT NULL,
    deleted INTEGER NOT NULL,
    folder_id BLOB,
    favorite INTEGER NOT NULL,
    PRIMARY KEY(account_id, id)) WITHOUT ROWID;
CREATE INDEX items_by_revision ON items(account_id, revision, id);
-- The account summary counts live items from this alone.
CREATE INDEX items_live ON items(account_id, deleted);
CREATE TABLE folders(
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    id BLOB NOT NULL,
    name BLOB NOT NULL,
    parent_id BLOB,
    revision INTEGER NOT NULL,
    updated_at TEXT NOT NULL,
    deleted INTEGER NOT NULL,
    PRIMARY KEY(account_id, id)) WITHOUT ROWID;
CREATE INDEX folders_by_revision ON folders(account_id, revision);
INSERT INTO meta(key, value) VALUES('schema_version', '1');

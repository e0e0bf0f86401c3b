-- The statements a build at schema version 5 ran to reach it.
ALTER TABLE vault_items ADD COLUMN enc_item_key BLOB;
CREATE TABLE IF NOT EXISTS known_share_pubkeys (
    user_id TEXT PRIMARY KEY NOT NULL,
    email TEXT,
    x25519_pk BLOB NOT NULL,
    ed25519_pk BLOB NOT NULL,
    fingerprint BLOB NOT NULL,
    first_seen_at TEXT NOT NULL,
    user_verified INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS password_breach_cache (
    password_hash TEXT PRIMARY KEY NOT NULL,
    breach_count INTEGER NOT NULL,
    checked_at TEXT NOT NULL
);

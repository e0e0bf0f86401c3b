-- The statements a build at schema version 4 ran to reach it.
ALTER TABLE vault_items ADD COLUMN server_revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE folders ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE folders ADD COLUMN server_revision INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS sync_state (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_queue (
    id TEXT PRIMARY KEY NOT NULL,
    item_id TEXT NOT NULL,
    operation TEXT NOT NULL,
    data BLOB NOT NULL,
    created_at TEXT NOT NULL,
    retry_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_sync_queue_created ON sync_queue(created_at);
CREATE TABLE IF NOT EXISTS sync_conflicts (
    item_id TEXT NOT NULL,
    local_data BLOB NOT NULL,
    remote_data BLOB NOT NULL,
    detected_at TEXT NOT NULL,
    PRIMARY KEY (item_id, detected_at)
);

-- The statements a build at schema version 9 ran to reach it.
ALTER TABLE sync_conflicts ADD COLUMN remote_updated_at TEXT;
ALTER TABLE sync_conflicts ADD COLUMN remote_deleted INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sync_conflicts ADD COLUMN remote_folder_id TEXT;
ALTER TABLE sync_conflicts ADD COLUMN remote_favorite INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sync_conflicts ADD COLUMN remote_metadata_complete INTEGER NOT NULL DEFAULT 0;

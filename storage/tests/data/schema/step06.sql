-- The statements a build at schema version 6 ran to reach it.
ALTER TABLE sync_queue ADD COLUMN enc_item_key BLOB;
ALTER TABLE sync_queue ADD COLUMN base_revision INTEGER;
ALTER TABLE sync_queue ADD COLUMN folder_id TEXT;
ALTER TABLE sync_queue ADD COLUMN favorite INTEGER NOT NULL DEFAULT 0;

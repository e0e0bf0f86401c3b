-- The statements a build at schema version 2 ran to reach it.
ALTER TABLE vault_items ADD COLUMN folder_id TEXT;
ALTER TABLE vault_items ADD COLUMN favorite INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_vault_items_folder ON vault_items(folder_id);

-- The statements a build at schema version 8 ran to reach it.
ALTER TABLE folders ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0;
ALTER TABLE folders ADD COLUMN sync_dirty INTEGER NOT NULL DEFAULT 0;

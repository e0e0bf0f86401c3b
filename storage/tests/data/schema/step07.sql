-- The statements a build at schema version 7 ran to reach it.
ALTER TABLE sync_conflicts ADD COLUMN remote_enc_item_key BLOB;
ALTER TABLE sync_conflicts ADD COLUMN remote_revision INTEGER;

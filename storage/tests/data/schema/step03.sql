-- The statements a build at schema version 3 ran to reach it.
DROP INDEX IF EXISTS idx_sync_queue_created;
DROP TABLE IF EXISTS sync_queue;

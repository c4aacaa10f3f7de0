-- When a document was created and last changed (UTC, NULL when unknown).
ALTER TABLE documents ADD COLUMN IF NOT EXISTS created timestamp;
ALTER TABLE documents ADD COLUMN IF NOT EXISTS modified timestamp;

-- The size of a document (an unsigned 64-bit number).
ALTER TABLE documents ADD COLUMN IF NOT EXISTS size numeric(20, 0);

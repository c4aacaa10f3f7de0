-- The assets that each document referenced when it last left memory.
CREATE TABLE IF NOT EXISTS document_referenced_assets (
  document_id text NOT NULL,
  asset_hash text NOT NULL,
  UNIQUE (document_id, asset_hash)
);

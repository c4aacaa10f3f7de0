-- Assets that belong to a document without being referenced by a node.
CREATE TABLE IF NOT EXISTS document_auxiliary_assets (
  document_id text NOT NULL,
  asset_hash text NOT NULL
);

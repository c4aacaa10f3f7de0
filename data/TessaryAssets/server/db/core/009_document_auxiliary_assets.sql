-- Assets that belong to a document without being referenced by a node, with
-- their role in it ('preview' for the canvas preview image).
CREATE TABLE IF NOT EXISTS document_auxiliary_assets (
  document_id text NOT NULL,
  asset_hash text NOT NULL,
  role text
);

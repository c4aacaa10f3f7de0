-- The node types of the "server-index" document type.
CREATE TABLE IF NOT EXISTS server_indexes (
  "title" text
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS server_index_folders (
  "title" text,
  "owner" text
) INHERITS (nodes);

-- The stored node types of the "server-index" document type: one table per
-- node type, inheriting the columns of nodes, one column per attribute.
CREATE TABLE IF NOT EXISTS server_indexes (
  "owner" integer
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS server_index_folders (
  "folder_name" text,
  "owner" integer,
  "link_permission" text,
  "editors_can_share" boolean
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS canvas_documents (
  "canvas_id" text,
  "owner" integer,
  "canvas_name" text,
  "preview" text,
  "link_permission" text,
  "editors_can_share" boolean,
  "initial_main_password" text,
  "initial_access_password" text
) INHERITS (nodes);

-- The engine's tests: the tables of the document type "server-index" as the module
-- "server_indexes" leaves them, for an engine
-- started without the data model (its own tests; the data model's lists are
-- the server core's).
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
  "canvas_name" text,
  "initial_main_password" text,
  "initial_access_password" text,
  "owner" integer,
  "preview" text,
  "link_permission" text,
  "editors_can_share" boolean
) INHERITS (nodes);

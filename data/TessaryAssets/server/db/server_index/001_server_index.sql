-- The stored node types of the document type "server-index": the root of the
-- folder tree, its folders and the entries of canvases. The permissions the
-- nodes mirror for subscribers and the users and groups below the transient
-- root are not stored.
CREATE TABLE server_indexes (
) INHERITS (nodes);
CREATE TABLE server_index_folders (
  folder_name text
) INHERITS (nodes);
-- "canvas_id" is the id of the canvas document.
CREATE TABLE canvas_documents (
  canvas_id text,
  canvas_name text,
  initial_main_password text,
  initial_access_password text
) INHERITS (nodes);

-- The document type "server-index": the server-wide folder tree of folders
-- and canvas entries, with the mirror of users and groups that the server
-- keeps in memory for the index's subscribers. "permission-overrides" on the
-- root, folders and canvas entries mirrors each node's explicit permissions
-- for the subscribers and is never stored with the document. Attributes
-- whose names begin with ".local" are derived by each client and never sent.
#version server_indexes, 1

-- The root of the tree. The server gives it no "folder-name" (and no one
-- may rename the root), so none is stored.
CREATE TABLE server_indexes (
  owner integer,
  #not-persistent
  folder_name text,
  #not-persistent
  permission_overrides permissions
) INHERITS (nodes);

-- A folder: home folders are named by their owner's user id, trash folders
-- "trash.<user id>", the templates folder "templates.1". The server keeps
-- "link-permission" and "editors-can-share" of a folder itself; clients read
-- the flag from "permission-overrides".
CREATE TABLE server_index_folders (
  folder_name text,
  owner integer,
  link_permission text,
  editors_can_share boolean,
  #not-persistent
  permission_overrides permissions
) INHERITS (nodes);

-- The entry of one canvas: "canvas-id" is the id of the canvas document,
-- "preview" the public hash of its preview image as hexadecimal text.
-- A client that adds an entry asks for a new canvas with "canvas-name", the
-- two initial passwords and "new-resolution" (width and height), which the
-- server reads when the entry arrives and never stores. A client's entry
-- also mirrors its own document information of the canvas ("demo-canvas",
-- "has-main-password", "has-access-password", "size", "created" and
-- "modified"); those values never reach the server, so they are not
-- declared here.
CREATE TABLE canvas_documents (
  canvas_id text,
  owner integer,
  canvas_name text,
  preview text,
  link_permission text,
  editors_can_share boolean,
  #not-persistent
  initial_main_password text,
  #not-persistent
  initial_access_password text,
  #not-persistent
  new_resolution sizef,
  #not-persistent
  permission_overrides permissions
) INHERITS (nodes);

-- The mirror of users and groups hangs below the document's transient root
-- and is rebuilt at every start.
#transient
CREATE TABLE user_containers (
) INHERITS (nodes);
#transient
CREATE TABLE users (
  full_name text,
  is_admin boolean,
  is_blocked boolean,
  email text,
  avatar_color color,
  groups integer[]
) INHERITS (nodes);
#transient
CREATE TABLE group_containers (
) INHERITS (nodes);
#transient
CREATE TABLE groups (
  group_name text,
  description text
) INHERITS (nodes);

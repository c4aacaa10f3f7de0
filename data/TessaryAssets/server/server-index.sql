-- The document type "server-index": the server-wide folder tree of folders
-- and canvas entries, with the mirror of users and groups that the server
-- keeps in memory for the index's subscribers. "permission-overrides" on the
-- root, folders and canvas entries mirrors each node's explicit permissions
-- for the subscribers and is never stored with the document.
#version server_indexes, 1

-- The root of the tree.
CREATE TABLE server_indexes (
  owner integer,
  #not-persistent
  permission_overrides permissions
) INHERITS (nodes);

-- A folder: home folders are named by their owner's user id, trash folders
-- "trash.<user id>", the templates folder "templates.1".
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
CREATE TABLE canvas_documents (
  canvas_id text,
  owner integer,
  canvas_name text,
  preview text,
  link_permission text,
  editors_can_share boolean,
  initial_main_password text,
  initial_access_password text,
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

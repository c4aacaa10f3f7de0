-- The document type "personal-folder" and the folders of canvases: folders,
-- the items that hold one copied item each, and the root folder that records
-- whose folder it is.
CREATE TABLE personal_folder_items (
  location vector2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean
) INHERITS (nodes);
CREATE TABLE tessary_folders (
  folder_name text,
  "order" real
) INHERITS (nodes);
CREATE TABLE tessary_personal_folders (
  folder_name text,
  "order" real,
  user_email text,
  user_first_name text,
  user_last_name text,
  user_quillon_code bigint
) INHERITS (nodes);
CREATE TABLE tessary_folder_items (
  folder_item_name text,
  "order" real,
  preview text
) INHERITS (nodes);

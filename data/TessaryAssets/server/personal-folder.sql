-- The document type "personal-folder": one user's copies of canvas items,
-- kept in folders. The root is a folder that records whose folder it is;
-- below it lie folders and folder items, and each folder item holds one
-- copied item as its child "content". Only the item types listed here can
-- be held.

-- The placement every copied item has: position and stacking depth, then
-- size, scale and pinning.
CREATE TABLE personal_folder_items (
  location location2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean
) INHERITS (nodes);

CREATE TABLE tessary_folders (
  folder_name text,
  order real
) INHERITS (nodes);

CREATE TABLE tessary_personal_folders (
  user_email text,
  user_first_name text,
  user_last_name text,
  user_quillon_code bigint
) INHERITS (tessary_folders);

CREATE TABLE tessary_folder_items (
  folder_item_name text,
  order real,
  preview asset
) INHERITS (nodes);

CREATE TABLE tessary_annotations (
  location location2f,
  depth real,
  annotation_page integer,
  line_width real,
  line_color color,
  points bezier_node[]
) INHERITS (nodes);

CREATE TABLE tessary_assets (
  original_filename text,
  title text,
  source asset,
  backdrop_color color,
  model_yaw real,
  model_pitch real,
  camera_fov real,
  model_roll real,
  companions_source asset
) INHERITS (personal_folder_items);
CREATE TABLE tessary_image_assets (
) INHERITS (tessary_assets);
CREATE TABLE tessary_pdf_assets (
  index real
) INHERITS (tessary_assets);
-- The playback state is the number of its name ("stopped" 0, "playing" 1,
-- "paused" 2).
CREATE TABLE tessary_video_assets (
  seek_position real,
  playback_state integer,
  muted boolean,
  duration real
) INHERITS (tessary_assets);

CREATE TABLE tessary_browsers (
  source text,
  title text,
  transparent_mode boolean,
  main_frame_scroll_offset vector2f
) INHERITS (personal_folder_items);

CREATE TABLE tessary_canvas_links (
  title text
) INHERITS (personal_folder_items);

CREATE TABLE tessary_notes (
  text text,
  background_color color,
  title text,
  text_color color,
  auto_text_color boolean
) INHERITS (personal_folder_items);

CREATE TABLE tessary_tables (
  grid_size sizei,
  column_widths real[],
  row_heights real[],
  title text
) INHERITS (personal_folder_items);

CREATE TABLE tessary_table_cells (
  cell_index vector2i
) INHERITS (personal_folder_items);

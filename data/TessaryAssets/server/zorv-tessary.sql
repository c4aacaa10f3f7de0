-- The document type "zorv-tessary": a canvas. The server itself needs only
-- its root, under which the items of the canvas hang.
#version tessary_data_model, 1

-- The root of a canvas: its placement as an item, the ids of its anchors in
-- their order, the colour presets offered to its users (alpha-weighted
-- colours) and the request that resets them. The server's operators add the
-- preset lists and the request where they are missing.
CREATE TABLE tessary_shared_canvases (
  title text,
  location location2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  anchor_ids bigint[],
  annotation_color_presets color[],
  note_background_color_presets color[],
  note_text_color_presets color[],
  connector_color_presets color[],
  reset_color_presets_request integer
) INHERITS (nodes);

-- The bookmark lists of a canvas, its children "browser-bookmarks" and
-- "ip-stream-bookmarks", and their bookmarks.
CREATE TABLE tessary_bookmark_containers (
) INHERITS (nodes);

CREATE TABLE tessary_bookmarks (
  url text,
  title text,
  order real
) INHERITS (nodes);

-- Who is connected to an open canvas, the views each client shows, how
-- users interact and who leads: below the document's transient root, never
-- stored.
#transient
CREATE TABLE tessary_connections (
  user_name text,
  installation_name text,
  user_id integer
) INHERITS (nodes);
#transient
CREATE TABLE tessary_views (
  location location2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  followed_view_name text,
  workspace_name text,
  presenting text
) INHERITS (nodes);
#transient
CREATE TABLE tessary_interactions (
  location location2f,
  interaction_type integer,
  interaction_color color,
  interaction_text_color color
) INHERITS (nodes);
-- "leader-start-time" is a time stamp.
#transient
CREATE TABLE tessary_leaderships (
  leader_view_name text,
  leader_mode integer,
  leader_start_time bigint
) INHERITS (nodes);

-- The canvas items. Every item of a canvas has a position (the "location"
-- tuple) and a depth; canvas items add a size (the "size" tuple), a scale
-- and pinning. Clients send a tuple under its own name, never its
-- components, so tuples are stored whole.

CREATE TABLE tessary_anchors (
  location location2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  anchor_name text,
  anchor_id bigint
) INHERITS (nodes);

-- "text-color" and "auto-text-color" are sent by clients of servers from
-- version 3.2.0 on.
CREATE TABLE tessary_notes (
  location location2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  text text,
  background_color color,
  title text,
  text_color color,
  auto_text_color boolean
) INHERITS (nodes);

CREATE TABLE tessary_connectors (
  connector_type integer,
  src text,
  src_rel_location location2f,
  src_auto_location boolean,
  src_tip integer,
  dst text,
  dst_rel_location location2f,
  dst_auto_location boolean,
  dst_tip integer,
  line_color color,
  line_width real
) INHERITS (nodes);

-- The child "connectors" of a canvas.
CREATE TABLE tessary_connector_containers (
) INHERITS (nodes);

-- Media asset items: "source" and "companions-source" hold the hexadecimal
-- public hash of a stored asset. "backdrop-color", "model-yaw" and
-- "model-pitch" come with servers from 26.07.3 on, "camera-fov" from
-- 26.07.4, "model-roll" from 26.07.5.
CREATE TABLE tessary_assets (
  location location2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  original_filename text,
  title text,
  source asset,
  backdrop_color color,
  model_yaw real,
  model_pitch real,
  camera_fov real,
  model_roll real,
  companions_source asset
) INHERITS (nodes);

CREATE TABLE tessary_image_assets (
  location location2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  original_filename text,
  title text,
  source asset,
  backdrop_color color,
  model_yaw real,
  model_pitch real,
  camera_fov real,
  model_roll real,
  companions_source asset
) INHERITS (nodes);

-- "index" is the page shown.
CREATE TABLE tessary_pdf_assets (
  location location2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  original_filename text,
  title text,
  source asset,
  backdrop_color color,
  model_yaw real,
  model_pitch real,
  camera_fov real,
  model_roll real,
  companions_source asset,
  index real
) INHERITS (nodes);

CREATE TABLE tessary_video_assets (
  location location2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  original_filename text,
  title text,
  source asset,
  backdrop_color color,
  model_yaw real,
  model_pitch real,
  camera_fov real,
  model_roll real,
  companions_source asset,
  seek_position real,
  seek_timestamp bigint,
  playback_state integer,
  muted boolean,
  duration real
) INHERITS (nodes);

-- One ink stroke, a child of the item it is drawn on.
CREATE TABLE tessary_annotations (
  location location2f,
  depth real,
  annotation_page integer,
  line_width real,
  line_color color,
  points bezier_node[]
) INHERITS (nodes);

-- The child "background" of a canvas.
CREATE TABLE tessary_canvas_backgrounds (
  background_type integer,
  background_color color,
  background_image asset,
  background_image_size integer,
  background_video asset,
  background_video_anchor bigint,
  grid_visible boolean,
  grid_color color,
  effect01_color1 color,
  effect01_color2 color,
  effect01_speed real,
  effect01_scale real
) INHERITS (nodes);

-- A link to another canvas.
CREATE TABLE tessary_canvas_links (
  location location2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  title text
) INHERITS (nodes);

-- The structured items of a canvas: folders, browsers, tables, presentations,
-- live video, video outputs and remote desktops. Every placed item carries
-- its position and stacking depth, then its size, scale and pinning.
CREATE TABLE tessary_placed_items (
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

CREATE TABLE tessary_folder_items (
  folder_item_name text,
  order real,
  preview asset
) INHERITS (nodes);

CREATE TABLE tessary_browsers (
  source text,
  title text,
  transparent_mode boolean,
  main_frame_scroll_offset vector2f
) INHERITS (tessary_placed_items);

-- A grid of cells: "grid-size" is the number of columns and rows, the two
-- vectors the share of each column and row.
CREATE TABLE tessary_tables (
  grid_size sizei,
  column_widths real[],
  row_heights real[],
  title text
) INHERITS (tessary_placed_items);

-- "cell-index" is the cell's column and row.
CREATE TABLE tessary_table_cells (
  cell_index vector2i
) INHERITS (tessary_placed_items);

CREATE TABLE tessary_presentation_containers (
) INHERITS (nodes);

CREATE TABLE tessary_presentations (
  presentation_name text
) INHERITS (nodes);

-- The transition is the number of its name ("none" 0, "pan-and-zoom" 1,
-- "fade" 2).
CREATE TABLE tessary_presentation_slides (
  content_id text,
  transition_type integer,
  video_autoplay boolean,
  focus boolean,
  allow_touch boolean,
  temporary_annotation boolean,
  order real
) INHERITS (nodes);

CREATE TABLE tessary_video_ip_streams (
  host_site text,
  source text,
  floating_host_view text,
  title text
) INHERITS (tessary_placed_items);

CREATE TABLE tessary_video_screen_share_streams (
  remote_touch_enabled boolean
) INHERITS (tessary_video_ip_streams);

CREATE TABLE tessary_video_aux_pc_streams (
  remote_touch_enabled boolean
) INHERITS (tessary_video_ip_streams);

CREATE TABLE tessary_rdp_connections (
  connection_name text,
  host_site text,
  content_id text,
  title text
) INHERITS (tessary_placed_items);

CREATE TABLE tessary_video_output_anchors (
  title text
) INHERITS (tessary_placed_items);

-- The video outputs of the canvas, one map per key, one sink per output.
CREATE TABLE tessary_video_output_maps (
) INHERITS (nodes);

CREATE TABLE tessary_video_output_sinks (
  source text,
  output_name text,
  show_menus boolean
) INHERITS (nodes);

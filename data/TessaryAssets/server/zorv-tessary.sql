-- The document type "zorv-tessary": a canvas. The server itself needs only
-- its root, under which the items of the canvas hang.
#version zorv_tessary, 1

CREATE TABLE tessary_shared_canvases (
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

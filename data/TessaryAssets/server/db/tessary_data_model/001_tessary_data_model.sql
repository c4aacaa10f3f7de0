-- The first tables of the canvas document type ("zorv-tessary"): the canvas
-- root, anchors, notes, media assets, browsers, live video streams and ink
-- strokes with the containers that held them. Every node-type table inherits
-- the columns of nodes directly, so that the stored nodes of one type are
-- read from its own table only. Placed items carry their position and
-- stacking depth, size, scale and pinning.
CREATE TABLE tessary_shared_canvases (
  location vector2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  title text
) INHERITS (nodes);
CREATE TABLE tessary_anchors (
  location vector2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  anchor_name text
) INHERITS (nodes);
CREATE TABLE tessary_notes (
  location vector2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  text text,
  background_color color
) INHERITS (nodes);
-- "source" is the hexadecimal public hash of the stored asset.
CREATE TABLE tessary_assets (
  location vector2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  source text
) INHERITS (nodes);
CREATE TABLE tessary_image_assets (
  location vector2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  source text
) INHERITS (nodes);
CREATE TABLE tessary_pdf_assets (
  location vector2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  source text,
  "index" real
) INHERITS (nodes);
CREATE TABLE tessary_video_assets (
  location vector2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  source text,
  seek_position real,
  seek_timestamp bigint,
  playback_state integer
) INHERITS (nodes);
CREATE TABLE tessary_browsers (
  location vector2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  source text,
  transparent_mode boolean,
  main_frame_scroll_offset vector2f
) INHERITS (nodes);
CREATE TABLE tessary_video_ip_streams (
  location vector2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  host_site text,
  source text,
  floating_host_view text
) INHERITS (nodes);
CREATE TABLE tessary_video_screen_share_streams (
  location vector2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  host_site text,
  source text,
  floating_host_view text
) INHERITS (nodes);
CREATE TABLE tessary_video_aux_pc_streams (
  location vector2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  host_site text,
  source text,
  floating_host_view text
) INHERITS (nodes);
-- A stroke's cubic Bezier control points, each an (x,y) pair, with one line
-- width for the whole stroke.
CREATE TABLE tessary_annotations (
  location vector2f,
  depth real,
  annotation_page integer,
  line_width real,
  line_color color,
  points vector2f[],
  finished boolean,
  line_depth real,
  line_points_minimum_distance real
) INHERITS (nodes);
CREATE TABLE tessary_annotation_containers (
) INHERITS (nodes);

-- The document type "zorv-tessary": a canvas. The server itself needs only
-- its root, under which the items of the canvas hang.
#version zorv_tessary, 1

CREATE TABLE tessary_shared_canvases (
  title text
) INHERITS (nodes);

-- The canvas items. Every item of a canvas has a position (the components
-- of the "location" tuple) and a depth; canvas items add a size (the
-- components "width" and "height"), a scale and pinning. Tuples themselves
-- are not stored, only their components.

CREATE TABLE tessary_anchors (
  location_x real,
  location_y real,
  depth real,
  width real,
  height real,
  scale real,
  pinned boolean,
  anchor_name text,
  anchor_id bigint
) INHERITS (nodes);

-- "text-color" and "auto-text-color" are sent by clients of servers from
-- version 3.2.0 on.
CREATE TABLE tessary_notes (
  location_x real,
  location_y real,
  depth real,
  width real,
  height real,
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
  src_rel_location_x real,
  src_rel_location_y real,
  src_auto_location boolean,
  src_tip integer,
  dst text,
  dst_rel_location_x real,
  dst_rel_location_y real,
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
  location_x real,
  location_y real,
  depth real,
  width real,
  height real,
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
  location_x real,
  location_y real,
  depth real,
  width real,
  height real,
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
  location_x real,
  location_y real,
  depth real,
  width real,
  height real,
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
  location_x real,
  location_y real,
  depth real,
  width real,
  height real,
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
  location_x real,
  location_y real,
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
  location_x real,
  location_y real,
  depth real,
  width real,
  height real,
  scale real,
  pinned boolean,
  title text
) INHERITS (nodes);

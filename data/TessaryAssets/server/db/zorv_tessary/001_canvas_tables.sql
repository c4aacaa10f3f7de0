-- The stored node types of the "zorv-tessary" document type (canvases):
-- one table per node type of its type file, inheriting the columns of its
-- base, with one column per attribute (tuples as composite values, assets
-- as their hash text).
DO $$ BEGIN IF to_regtype('bezier_node') IS NULL THEN CREATE TYPE bezier_node AS (ctrl_inx real, ctrl_iny real, ctrl_inz real, pointx real, pointy real, pointz real, ctrl_outx real, ctrl_outy real, ctrl_outz real); END IF; END $$;
DO $$ BEGIN IF to_regtype('vector2i') IS NULL THEN CREATE TYPE vector2i AS (x integer, y integer); END IF; END $$;
CREATE TABLE IF NOT EXISTS tessary_shared_canvases (
  "title" text
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_anchors (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "anchor_name" text,
  "anchor_id" bigint
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_notes (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "text" text,
  "background_color" color,
  "title" text,
  "text_color" color,
  "auto_text_color" boolean
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_connectors (
  "connector_type" integer,
  "src" text,
  "src_rel_location" vector2f,
  "src_auto_location" boolean,
  "src_tip" integer,
  "dst" text,
  "dst_rel_location" vector2f,
  "dst_auto_location" boolean,
  "dst_tip" integer,
  "line_color" color,
  "line_width" real
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_connector_containers (

) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_assets (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "original_filename" text,
  "title" text,
  "source" text,
  "backdrop_color" color,
  "model_yaw" real,
  "model_pitch" real,
  "camera_fov" real,
  "model_roll" real,
  "companions_source" text
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_image_assets (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "original_filename" text,
  "title" text,
  "source" text,
  "backdrop_color" color,
  "model_yaw" real,
  "model_pitch" real,
  "camera_fov" real,
  "model_roll" real,
  "companions_source" text
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_pdf_assets (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "original_filename" text,
  "title" text,
  "source" text,
  "backdrop_color" color,
  "model_yaw" real,
  "model_pitch" real,
  "camera_fov" real,
  "model_roll" real,
  "companions_source" text,
  "index" real
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_video_assets (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "original_filename" text,
  "title" text,
  "source" text,
  "backdrop_color" color,
  "model_yaw" real,
  "model_pitch" real,
  "camera_fov" real,
  "model_roll" real,
  "companions_source" text,
  "seek_position" real,
  "seek_timestamp" bigint,
  "playback_state" integer,
  "muted" boolean,
  "duration" real
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_annotations (
  "location" vector2f,
  "depth" real,
  "annotation_page" integer,
  "line_width" real,
  "line_color" color,
  "points" bezier_node[]
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_canvas_backgrounds (
  "background_type" integer,
  "background_color" color,
  "background_image" text,
  "background_image_size" integer,
  "background_video" text,
  "background_video_anchor" bigint,
  "grid_visible" boolean,
  "grid_color" color,
  "effect01_color1" color,
  "effect01_color2" color,
  "effect01_speed" real,
  "effect01_scale" real
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_canvas_links (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "title" text
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_placed_items (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_folders (
  "folder_name" text,
  "order" real
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_folder_items (
  "folder_item_name" text,
  "order" real,
  "preview" text
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_browsers (
  "source" text,
  "title" text,
  "transparent_mode" boolean,
  "main_frame_scroll_offset" vector2f
) INHERITS (tessary_placed_items);
CREATE TABLE IF NOT EXISTS tessary_tables (
  "grid_size" sizei,
  "column_widths" real[],
  "row_heights" real[],
  "title" text
) INHERITS (tessary_placed_items);
CREATE TABLE IF NOT EXISTS tessary_table_cells (
  "cell_index" vector2i
) INHERITS (tessary_placed_items);
CREATE TABLE IF NOT EXISTS tessary_presentation_containers (

) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_presentations (
  "presentation_name" text
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_presentation_slides (
  "content_id" text,
  "transition_type" integer,
  "video_autoplay" boolean,
  "focus" boolean,
  "allow_touch" boolean,
  "temporary_annotation" boolean,
  "order" real
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_video_ip_streams (
  "host_site" text,
  "source" text,
  "floating_host_view" text,
  "title" text
) INHERITS (tessary_placed_items);
CREATE TABLE IF NOT EXISTS tessary_video_screen_share_streams (
  "remote_touch_enabled" boolean
) INHERITS (tessary_video_ip_streams);
CREATE TABLE IF NOT EXISTS tessary_video_aux_pc_streams (
  "remote_touch_enabled" boolean
) INHERITS (tessary_video_ip_streams);
CREATE TABLE IF NOT EXISTS tessary_rdp_connections (
  "connection_name" text,
  "host_site" text,
  "content_id" text,
  "title" text
) INHERITS (tessary_placed_items);
CREATE TABLE IF NOT EXISTS tessary_video_output_anchors (
  "title" text
) INHERITS (tessary_placed_items);
CREATE TABLE IF NOT EXISTS tessary_video_output_maps (

) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_video_output_sinks (
  "source" text,
  "output_name" text,
  "show_menus" boolean
) INHERITS (nodes);

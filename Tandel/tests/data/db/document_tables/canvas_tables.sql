-- The engine's tests: the tables of the data model's canvas and personal-folder types as
-- the module "tessary_data_model" leaves them, for an engine
-- started without the data model (its own tests; the data model's lists are
-- the server core's). Every table inherits the
-- columns of nodes directly, with one column per stored attribute.
DO $$ BEGIN IF to_regtype('bezier_node') IS NULL THEN CREATE TYPE bezier_node AS (ctrl_inx real, ctrl_iny real, ctrl_inz real, pointx real, pointy real, pointz real, ctrl_outx real, ctrl_outy real, ctrl_outz real); END IF; END $$;
CREATE TABLE IF NOT EXISTS tessary_shared_canvases (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "title" text,
  "anchor_ids" bigint[],
  "connector_color_presets" color[],
  "annotation_color_presets" color[],
  "note_background_color_presets" color[],
  "note_text_color_presets" color[],
  "reset_color_presets_request" integer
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
CREATE TABLE IF NOT EXISTS tessary_assets (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "source" text,
  "original_filename" text,
  "title" text,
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
  "source" text,
  "original_filename" text,
  "title" text,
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
  "source" text,
  "index" real,
  "original_filename" text,
  "title" text,
  "backdrop_color" color,
  "model_yaw" real,
  "model_pitch" real,
  "camera_fov" real,
  "model_roll" real,
  "companions_source" text
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_video_assets (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "source" text,
  "seek_position" real,
  "seek_timestamp" bigint,
  "playback_state" integer,
  "original_filename" text,
  "title" text,
  "muted" boolean,
  "duration" real,
  "backdrop_color" color,
  "model_yaw" real,
  "model_pitch" real,
  "camera_fov" real,
  "model_roll" real,
  "companions_source" text
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_browsers (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "source" text,
  "transparent_mode" boolean,
  "main_frame_scroll_offset" vector2f,
  "title" text
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_video_ip_streams (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "host_site" text,
  "source" text,
  "floating_host_view" text,
  "title" text
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_video_screen_share_streams (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "host_site" text,
  "source" text,
  "floating_host_view" text,
  "title" text,
  "remote_touch_enabled" boolean
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_video_aux_pc_streams (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "host_site" text,
  "source" text,
  "floating_host_view" text,
  "title" text,
  "remote_touch_enabled" boolean
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_annotations (
  "location" vector2f,
  "depth" real,
  "annotation_page" integer,
  "line_width" real,
  "line_color" color,
  "points" bezier_node[]
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_placed_items (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_tables (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "grid_size" sizei,
  "column_widths" real[],
  "row_heights" real[],
  "title" text
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_table_cells (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "cell_index" vector2i
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_video_output_anchors (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "title" text
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_video_output_maps (

) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_video_output_sinks (
  "source" text,
  "output_name" text,
  "show_menus" boolean
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS personal_folder_items (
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
CREATE TABLE IF NOT EXISTS tessary_personal_folders (
  "folder_name" text,
  "order" real,
  "user_email" text,
  "user_first_name" text,
  "user_last_name" text,
  "user_quillon_code" bigint
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_folder_items (
  "folder_item_name" text,
  "order" real,
  "preview" text
) INHERITS (nodes);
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
CREATE TABLE IF NOT EXISTS tessary_bookmark_containers (

) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_bookmarks (
  "url" text,
  "title" text,
  "order" real
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_canvas_backgrounds (
  "background_type" integer,
  "background_color" color,
  "background_image" text,
  "background_image_size" integer,
  "grid_visible" boolean,
  "grid_color" color,
  "effect01_color1" color,
  "effect01_color2" color,
  "effect01_speed" real,
  "effect01_scale" real,
  "background_video" text,
  "background_video_anchor" bigint
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_rdp_connections (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "connection_name" text,
  "host_site" text,
  "content_id" text,
  "title" text
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_canvas_links (
  "location" vector2f,
  "depth" real,
  "size" sizef,
  "scale" real,
  "pinned" boolean,
  "title" text
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS tessary_connector_containers (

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

-- Shared screens and auxiliary computers may take touches from the canvas.
ALTER TABLE tessary_video_screen_share_streams ADD COLUMN remote_touch_enabled boolean;
ALTER TABLE tessary_video_aux_pc_streams ADD COLUMN remote_touch_enabled boolean;

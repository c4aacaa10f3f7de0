-- Canvas items get titles of their own.
ALTER TABLE tessary_notes ADD COLUMN title text;
ALTER TABLE tessary_assets ADD COLUMN title text;
ALTER TABLE tessary_image_assets ADD COLUMN title text;
ALTER TABLE tessary_pdf_assets ADD COLUMN title text;
ALTER TABLE tessary_video_assets ADD COLUMN title text;
ALTER TABLE tessary_tables ADD COLUMN title text;
ALTER TABLE tessary_video_ip_streams ADD COLUMN title text;
ALTER TABLE tessary_video_screen_share_streams ADD COLUMN title text;
ALTER TABLE tessary_video_aux_pc_streams ADD COLUMN title text;
ALTER TABLE tessary_rdp_connections ADD COLUMN title text;
ALTER TABLE tessary_video_output_anchors ADD COLUMN title text;

ALTER TABLE tessary_video_assets ADD COLUMN muted boolean;
ALTER TABLE tessary_video_assets ADD COLUMN duration real;

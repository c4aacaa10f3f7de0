-- A video as the canvas background, started from an anchor.
ALTER TABLE tessary_canvas_backgrounds ADD COLUMN background_video text;
ALTER TABLE tessary_canvas_backgrounds ADD COLUMN background_video_anchor bigint;

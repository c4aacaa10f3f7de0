-- The colours a canvas offers for annotations and note backgrounds.
ALTER TABLE tessary_shared_canvases ADD COLUMN annotation_color_presets color[];
ALTER TABLE tessary_shared_canvases ADD COLUMN note_background_color_presets color[];

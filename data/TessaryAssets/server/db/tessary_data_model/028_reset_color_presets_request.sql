-- The request value to which the colour preset reset reacts.
ALTER TABLE tessary_shared_canvases ADD COLUMN reset_color_presets_request integer;

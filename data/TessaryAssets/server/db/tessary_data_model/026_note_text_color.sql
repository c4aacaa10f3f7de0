-- A note's text colour, chosen or derived from its background, and the text
-- colours a canvas offers.
ALTER TABLE tessary_notes ADD COLUMN text_color color;
ALTER TABLE tessary_notes ADD COLUMN auto_text_color boolean;
ALTER TABLE tessary_shared_canvases ADD COLUMN note_text_color_presets color[];

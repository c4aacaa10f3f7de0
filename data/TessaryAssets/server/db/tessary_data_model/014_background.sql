-- The animated background effect.
ALTER TABLE tessary_canvas_backgrounds ADD COLUMN effect01_color1 color;
ALTER TABLE tessary_canvas_backgrounds ADD COLUMN effect01_color2 color;
ALTER TABLE tessary_canvas_backgrounds ADD COLUMN effect01_speed real;
ALTER TABLE tessary_canvas_backgrounds ADD COLUMN effect01_scale real;

-- The background of a canvas: a colour or an image, and the grid.
CREATE TABLE tessary_canvas_backgrounds (
  background_type integer,
  background_color color,
  background_image text,
  background_image_size integer,
  grid_visible boolean,
  grid_color color
) INHERITS (nodes);

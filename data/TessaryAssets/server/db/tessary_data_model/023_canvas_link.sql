-- Links to other canvases.
CREATE TABLE tessary_canvas_links (
  location vector2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  title text
) INHERITS (nodes);

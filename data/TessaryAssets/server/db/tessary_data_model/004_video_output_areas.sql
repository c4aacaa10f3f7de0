-- Video outputs: areas of the canvas shown on an output, and per canvas one
-- map per key holding one sink per output.
CREATE TABLE tessary_video_output_anchors (
  location vector2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean
) INHERITS (nodes);
CREATE TABLE tessary_video_output_maps (
) INHERITS (nodes);
CREATE TABLE tessary_video_output_sinks (
  source text,
  output_name text,
  show_menus boolean
) INHERITS (nodes);

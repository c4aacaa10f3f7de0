-- Connectors between items, kept in the canvas child "connectors", and the
-- colours a canvas offers for them.
CREATE TABLE tessary_connector_containers (
) INHERITS (nodes);
CREATE TABLE tessary_connectors (
  connector_type integer,
  src text,
  src_rel_location vector2f,
  src_auto_location boolean,
  src_tip integer,
  dst text,
  dst_rel_location vector2f,
  dst_auto_location boolean,
  dst_tip integer,
  line_color color,
  line_width real
) INHERITS (nodes);
ALTER TABLE tessary_shared_canvases ADD COLUMN connector_color_presets color[];

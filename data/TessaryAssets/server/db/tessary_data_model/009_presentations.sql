-- Presentations of a canvas: ordered slides, each showing one node.
CREATE TABLE tessary_presentation_containers (
) INHERITS (nodes);
CREATE TABLE tessary_presentations (
  presentation_name text
) INHERITS (nodes);
CREATE TABLE tessary_presentation_slides (
  content_id text,
  transition_type integer,
  video_autoplay boolean,
  focus boolean,
  allow_touch boolean,
  temporary_annotation boolean,
  "order" real
) INHERITS (nodes);

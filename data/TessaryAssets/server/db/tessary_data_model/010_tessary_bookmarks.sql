-- The bookmarks of a canvas's browsers and video streams.
CREATE TABLE tessary_bookmark_containers (
) INHERITS (nodes);
CREATE TABLE tessary_bookmarks (
  url text,
  title text,
  "order" real
) INHERITS (nodes);

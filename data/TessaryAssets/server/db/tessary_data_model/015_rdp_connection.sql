-- Remote-desktop items.
CREATE TABLE tessary_rdp_connections (
  location vector2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  connection_name text,
  host_site text,
  content_id text
) INHERITS (nodes);

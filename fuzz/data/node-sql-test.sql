-- The node types of the JSON store's checked-in test document
-- (Tandel/tests/data/jsonstore), as the store's fuzz target reads them.
CREATE TABLE test_root (
  title text
) INHERITS (nodes);

CREATE TABLE test_item (
  flag boolean,
  count integer,
  ratio real,
  label text,
  asset asset,
  location location2f,
  grid_size sizei,
  tint color,
  stamp bigint,
  numbers integer[],
  weights real[],
  points vector2f[]
) INHERITS (nodes);

-- Tables: a grid of cells, each cell knowing its column and row. The shared
-- base of the structured items that carry only their placement.
CREATE TABLE tessary_placed_items (
  location vector2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean
) INHERITS (nodes);
CREATE TABLE tessary_tables (
  location vector2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  grid_size sizei
) INHERITS (nodes);
CREATE TABLE tessary_table_cells (
  location vector2f,
  depth real,
  size sizef,
  scale real,
  pinned boolean,
  cell_index vector2i
) INHERITS (nodes);

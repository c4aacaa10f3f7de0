-- The node types of the "node-sql-test" document type: one table per node
-- type, inheriting the columns of nodes, with one column per attribute.
CREATE TABLE IF NOT EXISTS node_test (
  id text PRIMARY KEY,
  note text
);
CREATE TABLE IF NOT EXISTS test_roots (
  "title" text
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS test_items (
  "flag" boolean,
  "count" integer,
  "ratio" real,
  "precise" double precision,
  "label" text,
  "asset" text,
  "location" vector2f,
  "grid_size" sizei,
  "tint" color,
  "stamp" bigint,
  "transient_note" text,
  "numbers" integer[],
  "weights" real[],
  "tags" text[],
  "points" vector2f[]
) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS "odd""names" (
  "odd""column" text
) INHERITS (nodes);

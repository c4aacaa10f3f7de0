-- The engine's own test document type "node-test": one node type per kind
-- of attribute the server handles (simple, vector, asset, read-only,
-- not-persistent, transient, inherited).
#include engine-test-base.inc

-- The document root.
CREATE TABLE test_roots (
  label text
) INHERITS (test_bases);

-- One column of every simple value type.
CREATE TABLE test_items (
  flag boolean,
  count integer,
  ratio real,
  label text,
  location vector2f,
  cell vector2i,
  place location2f,
  extent sizef,
  grid_size sizei,
  tint color,
  stamp bigint,
  picture asset,
#readonly
  kind integer,
#not-persistent
  hover_note text
) INHERITS (test_bases);

-- One column of every vector type.
CREATE TABLE test_vectors (
  numbers integer[],
  big_numbers bigint[],
  weights real[],
  points vector2f[],
  colors color[],
  strokes bezier_node[]
) INHERITS (test_bases);

-- A group of items that adds nothing of its own but a name.
#version engine-test-groups, 2
CREATE TABLE test_groups (
  group_name text
) INHERITS (test_items);

-- Nodes of this type live in memory only.
#transient
CREATE TABLE test_cursors (
  position vector2f,
  holder integer
) INHERITS (nodes);

-- The folder and canvas entry types whose names the engine tests for.
CREATE TABLE server_index_folders (
  folder_name text
) INHERITS (test_bases);
CREATE TABLE canvas_documents (
  canvas_id text
) INHERITS (test_bases);

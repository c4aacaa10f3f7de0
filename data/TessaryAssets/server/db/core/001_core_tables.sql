-- Documents, their nodes and their passwords. Every node-type table inherits
-- from nodes, so that a query on nodes sees the nodes of every type.
CREATE TABLE IF NOT EXISTS documents (
  id text PRIMARY KEY,
  name text,
  type text,
  version text,
  state text,
  root_node_id text
);
CREATE TABLE IF NOT EXISTS nodes (
  id text,
  name text,
  type text,
  document_id text,
  host_node_id text
);
CREATE TABLE IF NOT EXISTS document_passwords (
  document_id text PRIMARY KEY,
  main_password_salt text,
  main_password_hash text,
  access_password_salt text,
  access_password_hash text
);
-- Row types of the tuple attributes of node-type tables.
DO $$ BEGIN IF to_regtype('vector2i') IS NULL THEN CREATE TYPE vector2i AS (x integer, y integer); END IF; END $$;
DO $$ BEGIN IF to_regtype('vector2f') IS NULL THEN CREATE TYPE vector2f AS (x real, y real); END IF; END $$;
DO $$ BEGIN IF to_regtype('sizef') IS NULL THEN CREATE TYPE sizef AS (width real, height real); END IF; END $$;
DO $$ BEGIN IF to_regtype('color') IS NULL THEN CREATE TYPE color AS (r real, g real, b real, a real); END IF; END $$;
DO $$ BEGIN IF to_regtype('matrix3f') IS NULL THEN CREATE TYPE matrix3f AS (m00 real, m01 real, m02 real, m10 real, m11 real, m12 real, m20 real, m21 real, m22 real); END IF; END $$;

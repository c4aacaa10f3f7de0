-- The engine's tests: the tables of the document type "quillon-action" as the module
-- "quillon_actions" leaves them, for an engine
-- started without the data model (its own tests; the data model's lists are
-- the server core's).
CREATE TABLE IF NOT EXISTS quillon_action_maps (

) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS quillon_actions (
  "scheme" text,
  "target" text,
  "code" bigint
) INHERITS (nodes);

-- Interim: the tables of the document type "quillon-action" as the module
-- "quillon_actions" leaves them, for a server started without the data model's
-- migration lists (the engine alone).
CREATE TABLE IF NOT EXISTS quillon_action_maps (

) INHERITS (nodes);
CREATE TABLE IF NOT EXISTS quillon_actions (
  "scheme" text,
  "target" text,
  "code" bigint
) INHERITS (nodes);

-- The document type "quillon-action": the one coded-action document of the
-- server. Its root maps registered codes to actions; each action opens a
-- target document ("open_canvas", "open_personal_folder").
--
-- A server that knows the type creates the coded-action document at start;
-- on PostgreSQL its tables come from the module "quillon_actions".

-- The root; its children are the actions.
CREATE TABLE quillon_action_maps (
) INHERITS (nodes);

-- One action per code: the scheme names the action, the target the id of
-- the target document; the code is the registered 64-bit code.
CREATE TABLE quillon_actions (
  scheme text,
  target text,
  code bigint
) INHERITS (nodes);

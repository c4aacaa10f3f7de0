-- The document type "quillon-action": the root maps registered codes to
-- actions; each action names its scheme ("open_canvas",
-- "open_personal_folder"), the id of its target document and the code.
CREATE TABLE quillon_action_maps (
) INHERITS (nodes);
CREATE TABLE quillon_actions (
  scheme text,
  target text,
  code bigint
) INHERITS (nodes);

-- The document type "client-state": what one display client shows in its
-- workspaces and how it routes video. The server checks every change with
-- the client-state rules: "source" and "suspended" of an output sink are
-- open to every connection; "command", "pinned", "workspace-name",
-- "view-location", "view-scale" and "info-panel-visible" of a workspace
-- follow its "owner"; everything else only the document's creator changes.
#version client_states, 1

-- The root.
CREATE TABLE tessary_client_states (
) INHERITS (nodes);

-- One workspace, a direct child of the root. Sizes of -1 are not set;
-- "command" is "<canvas id>:<user e-mail>:<server id>".
CREATE TABLE tessary_workspaces (
  size sizef,
  location location2f,
  canvas_id text,
  canvas_size sizef,
  workspace_state text,
  workspace_index integer,
  user_email text,
  server_id text,
  pinned boolean,
  workspace_name text,
  view_location location2f,
  view_scale real,
  info_panel_visible boolean,
  owner integer,
  command text
) INHERITS (nodes);

-- The video outputs: one sink per output, naming what it shows.
CREATE TABLE client_state_video_maps (
) INHERITS (nodes);
CREATE TABLE client_state_video_output_sinks (
  source text,
  output_name text,
  index integer,
  suspended boolean
) INHERITS (nodes);

-- The video inputs of the client.
CREATE TABLE client_state_video_input_maps (
) INHERITS (nodes);
CREATE TABLE client_state_video_inputs (
  source text,
  name text,
  resolution sizei
) INHERITS (nodes);

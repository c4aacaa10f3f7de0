-- One row per node id, and the lookups of the store by document and by host.
-- (The engine adds the same indexes to a table that has none.)
ALTER TABLE quillon_action_maps ADD CONSTRAINT quillon_action_maps_id_key UNIQUE (id);
CREATE INDEX quillon_action_maps_host_node_id_idx ON quillon_action_maps (host_node_id);
CREATE INDEX quillon_action_maps_document_id_idx ON quillon_action_maps (document_id);
ALTER TABLE quillon_actions ADD CONSTRAINT quillon_actions_id_key UNIQUE (id);
CREATE INDEX quillon_actions_host_node_id_idx ON quillon_actions (host_node_id);
CREATE INDEX quillon_actions_document_id_idx ON quillon_actions (document_id);

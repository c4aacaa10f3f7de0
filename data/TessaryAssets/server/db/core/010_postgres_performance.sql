-- The columns by which documents and nodes are looked up.
CREATE INDEX IF NOT EXISTS nodes_id_idx ON nodes (id);
CREATE INDEX IF NOT EXISTS nodes_host_node_id_idx ON nodes (host_node_id);
CREATE INDEX IF NOT EXISTS nodes_document_id_idx ON nodes (document_id);
CREATE INDEX IF NOT EXISTS document_password_changes_document_id_idx ON document_password_changes (document_id);

-- Every node of the tree has an owner (a user id); the root belongs to the
-- system user.
ALTER TABLE server_indexes ADD COLUMN owner integer;
ALTER TABLE server_index_folders ADD COLUMN owner integer;
ALTER TABLE canvas_documents ADD COLUMN owner integer;
UPDATE server_indexes SET owner = 1 WHERE owner IS NULL;

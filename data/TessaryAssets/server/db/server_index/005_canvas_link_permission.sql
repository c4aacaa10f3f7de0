-- What a shared link grants, and whether editors may share, for folders and
-- canvases.
ALTER TABLE server_index_folders ADD COLUMN link_permission text;
ALTER TABLE server_index_folders ADD COLUMN editors_can_share boolean;
ALTER TABLE canvas_documents ADD COLUMN link_permission text;
ALTER TABLE canvas_documents ADD COLUMN editors_can_share boolean;

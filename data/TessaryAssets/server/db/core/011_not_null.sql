-- Every node has an id, a type and a document.
ALTER TABLE nodes ALTER COLUMN id SET NOT NULL;
ALTER TABLE nodes ALTER COLUMN type SET NOT NULL;
ALTER TABLE nodes ALTER COLUMN document_id SET NOT NULL;
ALTER TABLE documents ALTER COLUMN type SET NOT NULL;

-- The hexadecimal public hash of a canvas's preview image.
ALTER TABLE canvas_documents ADD COLUMN preview text;

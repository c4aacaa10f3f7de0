-- The hexadecimal public hash of the asset that holds a model's companion
-- files (textures, materials).
ALTER TABLE tessary_assets ADD COLUMN companions_source text;
ALTER TABLE tessary_image_assets ADD COLUMN companions_source text;
ALTER TABLE tessary_pdf_assets ADD COLUMN companions_source text;
ALTER TABLE tessary_video_assets ADD COLUMN companions_source text;

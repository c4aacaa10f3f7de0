-- Media assets keep the name of the file they were made from.
ALTER TABLE tessary_assets ADD COLUMN original_filename text;
ALTER TABLE tessary_image_assets ADD COLUMN original_filename text;
ALTER TABLE tessary_pdf_assets ADD COLUMN original_filename text;
ALTER TABLE tessary_video_assets ADD COLUMN original_filename text;

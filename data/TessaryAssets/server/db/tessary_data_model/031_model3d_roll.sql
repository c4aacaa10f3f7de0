ALTER TABLE tessary_assets ADD COLUMN model_roll real;
ALTER TABLE tessary_image_assets ADD COLUMN model_roll real;
ALTER TABLE tessary_pdf_assets ADD COLUMN model_roll real;
ALTER TABLE tessary_video_assets ADD COLUMN model_roll real;

-- Three-dimensional models: a backdrop colour and the model's yaw and pitch.
ALTER TABLE tessary_assets ADD COLUMN backdrop_color color;
ALTER TABLE tessary_assets ADD COLUMN model_yaw real;
ALTER TABLE tessary_assets ADD COLUMN model_pitch real;
ALTER TABLE tessary_image_assets ADD COLUMN backdrop_color color;
ALTER TABLE tessary_image_assets ADD COLUMN model_yaw real;
ALTER TABLE tessary_image_assets ADD COLUMN model_pitch real;
ALTER TABLE tessary_pdf_assets ADD COLUMN backdrop_color color;
ALTER TABLE tessary_pdf_assets ADD COLUMN model_yaw real;
ALTER TABLE tessary_pdf_assets ADD COLUMN model_pitch real;
ALTER TABLE tessary_video_assets ADD COLUMN backdrop_color color;
ALTER TABLE tessary_video_assets ADD COLUMN model_yaw real;
ALTER TABLE tessary_video_assets ADD COLUMN model_pitch real;

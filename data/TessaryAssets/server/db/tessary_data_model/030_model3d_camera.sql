-- The field of view of a model's camera.
ALTER TABLE tessary_assets ADD COLUMN camera_fov real;
ALTER TABLE tessary_image_assets ADD COLUMN camera_fov real;
ALTER TABLE tessary_pdf_assets ADD COLUMN camera_fov real;
ALTER TABLE tessary_video_assets ADD COLUMN camera_fov real;

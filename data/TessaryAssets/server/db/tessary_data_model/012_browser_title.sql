ALTER TABLE tessary_browsers ADD COLUMN title text;

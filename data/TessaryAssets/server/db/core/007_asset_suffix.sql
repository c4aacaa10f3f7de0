-- Stored asset files, by their content hash, with the original file suffix.
CREATE TABLE IF NOT EXISTS asset_files (
  hash text PRIMARY KEY,
  suffix text,
  size bigint,
  created timestamp
);
ALTER TABLE asset_files ADD COLUMN IF NOT EXISTS suffix text;

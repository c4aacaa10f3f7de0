-- Stored asset files of the older store, by the SHA-512 hash of their
-- content, with the name they were uploaded under. Version 13 hashes the files
-- again and replaces this table with the current one.
CREATE TABLE IF NOT EXISTS asset_files (
  hash text PRIMARY KEY,
  original_filename text,
  size bigint,
  created timestamp
);

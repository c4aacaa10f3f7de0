-- The hashing scheme of each document password, and a record of changes.
ALTER TABLE document_passwords ADD COLUMN IF NOT EXISTS main_password_scheme text;
ALTER TABLE document_passwords ADD COLUMN IF NOT EXISTS access_password_scheme text;
CREATE TABLE IF NOT EXISTS document_password_changes (
  document_id text NOT NULL,
  password_type text NOT NULL,
  change_type text NOT NULL,
  time timestamp NOT NULL
);

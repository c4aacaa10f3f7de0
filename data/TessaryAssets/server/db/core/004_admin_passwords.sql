-- Hashes of the administrator passwords of the dashboard.
CREATE TABLE IF NOT EXISTS admin_passwords (
  name text PRIMARY KEY,
  salt text,
  hash text
);

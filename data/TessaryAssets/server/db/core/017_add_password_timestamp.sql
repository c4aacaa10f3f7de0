-- When each user's password was last set, for the maximum password age.
ALTER TABLE users ADD COLUMN IF NOT EXISTS password_changed timestamp;

-- When each user's current password was set (UTC), for the maximum password age.
ALTER TABLE users ADD COLUMN IF NOT EXISTS password_timestamp timestamp;

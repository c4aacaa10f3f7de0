-- When each user's current password was set (UTC text), for the maximum password age.
ALTER TABLE users ADD COLUMN password_timestamp text;

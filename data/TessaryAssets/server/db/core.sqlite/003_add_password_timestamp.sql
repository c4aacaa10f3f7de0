-- When each user's password was last set, for the maximum password age.
CREATE TABLE IF NOT EXISTS user_password_timestamps (user_id text PRIMARY KEY, password_changed text NOT NULL);

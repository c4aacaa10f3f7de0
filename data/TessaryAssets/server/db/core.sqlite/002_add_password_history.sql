-- Earlier password hashes of each user, for the history rule.
CREATE TABLE IF NOT EXISTS user_password_history (user_id text NOT NULL, password_scheme text, password_salt text, password_hash text, time text NOT NULL);

-- Earlier password hashes of each user, oldest first, in the text-array form
-- "{a,b}" (NULL when there are none), for the history rule.
ALTER TABLE users ADD COLUMN IF NOT EXISTS password_history text;

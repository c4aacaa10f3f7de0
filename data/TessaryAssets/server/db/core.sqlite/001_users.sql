-- Accounts, groups, tokens, permissions and the audit log of the file-storage mode.
CREATE TABLE IF NOT EXISTS users (id text PRIMARY KEY, email text UNIQUE, name text, password_scheme text, password_salt text, password_hash text, is_admin integer NOT NULL DEFAULT 0, is_approved integer NOT NULL DEFAULT 1, is_blocked integer NOT NULL DEFAULT 0, email_confirmed integer NOT NULL DEFAULT 0, created text, last_login text);
CREATE TABLE IF NOT EXISTS groups (id text PRIMARY KEY, name text NOT NULL, created text);
CREATE TABLE IF NOT EXISTS group_users (group_id text NOT NULL, user_id text NOT NULL, UNIQUE (group_id, user_id));
CREATE TABLE IF NOT EXISTS access_tokens (id text PRIMARY KEY, user_id text NOT NULL, name text, token_hash text NOT NULL, created text, expires text, last_used text);
CREATE TABLE IF NOT EXISTS email_confirm_tokens (token_hash text PRIMARY KEY, user_id text NOT NULL, expires text NOT NULL);
CREATE TABLE IF NOT EXISTS password_reset_tokens (token_hash text PRIMARY KEY, user_id text NOT NULL, expires text NOT NULL);
CREATE TABLE IF NOT EXISTS user_permissions (user_id text NOT NULL, resource_id text NOT NULL, read integer NOT NULL DEFAULT 0, write integer NOT NULL DEFAULT 0, UNIQUE (user_id, resource_id));
CREATE TABLE IF NOT EXISTS group_permissions (group_id text NOT NULL, resource_id text NOT NULL, read integer NOT NULL DEFAULT 0, write integer NOT NULL DEFAULT 0, UNIQUE (group_id, resource_id));
CREATE TABLE IF NOT EXISTS audit_logs (id integer PRIMARY KEY AUTOINCREMENT, time text NOT NULL, user_id text, client_address text, event text NOT NULL, details text);

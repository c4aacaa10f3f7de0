-- Accounts of the file-storage mode: users, groups and memberships, address
-- confirmations, access and password-reset tokens, explicit permissions of
-- server-index nodes and the audit log. Times are UTC texts in the form the
-- server binds them ("2024-01-31T12:34:56.789Z"), so that text comparison is
-- time order. Ids the database assigns start at 1000; lower ids are reserved.
CREATE TABLE IF NOT EXISTS users (id integer PRIMARY KEY AUTOINCREMENT, full_name text NOT NULL DEFAULT '', email text, password_hash text, admin integer NOT NULL DEFAULT 0, blocked integer NOT NULL DEFAULT 0, need_email_confirmation integer NOT NULL DEFAULT 0, approved integer NOT NULL DEFAULT 1, archived integer NOT NULL DEFAULT 0, created text NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), last_login text, CONSTRAINT users_email_unique UNIQUE (email));
CREATE TABLE IF NOT EXISTS groups (id integer PRIMARY KEY AUTOINCREMENT, name text NOT NULL, description text NOT NULL DEFAULT '', CONSTRAINT groups_name_unique UNIQUE (name));
CREATE TABLE IF NOT EXISTS group_users (user_id integer NOT NULL, group_id integer NOT NULL, CONSTRAINT group_users_unique UNIQUE (user_id, group_id));
CREATE INDEX IF NOT EXISTS group_users_group_id ON group_users (group_id);
CREATE TABLE IF NOT EXISTS email_confirm_tokens (confirm_token text NOT NULL, user_id integer NOT NULL, email text NOT NULL, created text NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')));
CREATE INDEX IF NOT EXISTS email_confirm_tokens_token ON email_confirm_tokens (confirm_token);
CREATE INDEX IF NOT EXISTS email_confirm_tokens_user_id ON email_confirm_tokens (user_id);
CREATE TABLE IF NOT EXISTS access_tokens (token_hash text NOT NULL, user_id integer NOT NULL, description text NOT NULL DEFAULT '', created text NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), valid_until text, max_age integer, CONSTRAINT access_tokens_token_hash_unique UNIQUE (token_hash));
CREATE INDEX IF NOT EXISTS access_tokens_user_id ON access_tokens (user_id);
CREATE TABLE IF NOT EXISTS password_reset_tokens (reset_token text NOT NULL, user_id integer NOT NULL, created text NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')));
CREATE INDEX IF NOT EXISTS password_reset_tokens_token ON password_reset_tokens (reset_token);
CREATE INDEX IF NOT EXISTS password_reset_tokens_user_id ON password_reset_tokens (user_id);
-- One row per holder and node guid.
CREATE TABLE IF NOT EXISTS user_permissions (user_id integer NOT NULL, server_index_node_id text NOT NULL, permission text NOT NULL, CONSTRAINT user_permissions_unique UNIQUE (user_id, server_index_node_id));
CREATE INDEX IF NOT EXISTS user_permissions_node ON user_permissions (server_index_node_id);
CREATE TABLE IF NOT EXISTS group_permissions (group_id integer NOT NULL, server_index_node_id text NOT NULL, permission text NOT NULL, CONSTRAINT group_permissions_unique UNIQUE (group_id, server_index_node_id));
CREATE INDEX IF NOT EXISTS group_permissions_node ON group_permissions (server_index_node_id);
CREATE TABLE IF NOT EXISTS audit_logs (id integer PRIMARY KEY AUTOINCREMENT, created text NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), target_type text NOT NULL, target_id text, ip_address text NOT NULL DEFAULT '', user_id integer, action text NOT NULL, details text NOT NULL DEFAULT '{}');
CREATE INDEX IF NOT EXISTS audit_logs_user_id ON audit_logs (user_id);
CREATE INDEX IF NOT EXISTS audit_logs_target ON audit_logs (target_type, target_id);
-- The built-in accounts: the system user, the guest and the "All Users" group.
INSERT OR IGNORE INTO users (id, full_name, admin) VALUES (1, 'System', 1);
INSERT OR IGNORE INTO users (id, full_name) VALUES (100, 'Guest');
INSERT OR IGNORE INTO groups (id, name, description) VALUES (1, 'All Users', 'All users on this server.');
INSERT OR IGNORE INTO group_users (user_id, group_id) VALUES (100, 1);
-- The explicit ids above moved the counters; new rows start at 1000.
UPDATE sqlite_sequence SET seq = 999 WHERE name IN ('users', 'groups') AND seq < 999;

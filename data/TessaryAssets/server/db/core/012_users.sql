-- Accounts, groups, tokens, permissions and the audit log.
CREATE TABLE IF NOT EXISTS users (
  id text PRIMARY KEY,
  email text UNIQUE,
  name text,
  password_scheme text,
  password_salt text,
  password_hash text,
  is_admin boolean NOT NULL DEFAULT false,
  is_approved boolean NOT NULL DEFAULT true,
  is_blocked boolean NOT NULL DEFAULT false,
  email_confirmed boolean NOT NULL DEFAULT false,
  created timestamp,
  last_login timestamp
);
CREATE TABLE IF NOT EXISTS groups (
  id text PRIMARY KEY,
  name text NOT NULL,
  created timestamp
);
CREATE TABLE IF NOT EXISTS group_users (
  group_id text NOT NULL,
  user_id text NOT NULL,
  UNIQUE (group_id, user_id)
);
CREATE TABLE IF NOT EXISTS access_tokens (
  id text PRIMARY KEY,
  user_id text NOT NULL,
  name text,
  token_hash text NOT NULL,
  created timestamp,
  expires timestamp,
  last_used timestamp
);
CREATE TABLE IF NOT EXISTS email_confirm_tokens (
  token_hash text PRIMARY KEY,
  user_id text NOT NULL,
  expires timestamp NOT NULL
);
CREATE TABLE IF NOT EXISTS password_reset_tokens (
  token_hash text PRIMARY KEY,
  user_id text NOT NULL,
  expires timestamp NOT NULL
);
CREATE TABLE IF NOT EXISTS user_permissions (
  user_id text NOT NULL,
  resource_id text NOT NULL,
  read boolean NOT NULL DEFAULT false,
  write boolean NOT NULL DEFAULT false,
  UNIQUE (user_id, resource_id)
);
CREATE TABLE IF NOT EXISTS group_permissions (
  group_id text NOT NULL,
  resource_id text NOT NULL,
  read boolean NOT NULL DEFAULT false,
  write boolean NOT NULL DEFAULT false,
  UNIQUE (group_id, resource_id)
);
CREATE TABLE IF NOT EXISTS audit_logs (
  id bigserial PRIMARY KEY,
  time timestamp NOT NULL,
  user_id text,
  client_address text,
  event text NOT NULL,
  details text
);

-- One row per server start, shown on the dashboard.
CREATE TABLE IF NOT EXISTS dashboard_server_restarts (
  time timestamp NOT NULL,
  server_version text
);

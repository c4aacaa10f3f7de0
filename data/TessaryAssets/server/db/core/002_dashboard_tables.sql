-- Server statistics shown on the administration dashboard.
CREATE TABLE IF NOT EXISTS dashboard_stats (
  time timestamp NOT NULL,
  connections integer,
  open_documents integer
);

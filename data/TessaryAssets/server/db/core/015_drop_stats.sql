-- The statistics table is no longer kept.
DROP TABLE IF EXISTS dashboard_stats;

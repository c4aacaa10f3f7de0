-- A node is stored when it arrives and its values follow, so a new action's
-- row has no values at first: the columns take nulls again.
ALTER TABLE quillon_actions ALTER COLUMN scheme DROP NOT NULL;
ALTER TABLE quillon_actions ALTER COLUMN target DROP NOT NULL;
ALTER TABLE quillon_actions ALTER COLUMN code DROP NOT NULL;

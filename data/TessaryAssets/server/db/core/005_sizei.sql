-- Integer sizes of tuple attributes.
DO $$ BEGIN IF to_regtype('sizei') IS NULL THEN CREATE TYPE sizei AS (width integer, height integer); END IF; END $$;

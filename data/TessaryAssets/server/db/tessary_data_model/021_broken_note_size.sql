-- Notes stored without a size get the size 360 by 360.
UPDATE tessary_notes SET size = ROW(360, 360)::sizef WHERE size IS NULL;

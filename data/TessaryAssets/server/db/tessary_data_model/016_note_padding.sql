-- A note's stored rectangle now includes its frame of 30 on every side: the
-- location moves by (-30, -30) and the size grows by (60, 60).
UPDATE tessary_notes SET location = ROW((location).x - 30, (location).y - 30)::vector2f WHERE location IS NOT NULL;
UPDATE tessary_notes SET size = ROW((size).width + 60, (size).height + 60)::sizef WHERE size IS NOT NULL;

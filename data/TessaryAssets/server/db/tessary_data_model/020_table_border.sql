-- A table's stored rectangle no longer includes its border of 15 on every
-- side: the location moves by 15 times the scale, the size shrinks by 30.
UPDATE tessary_tables SET location = ROW((location).x + 15 * COALESCE(scale, 1::real),
                                         (location).y + 15 * COALESCE(scale, 1::real))::vector2f
  WHERE location IS NOT NULL;
UPDATE tessary_tables SET size = ROW((size).width - 30, (size).height - 30)::sizef WHERE size IS NOT NULL;

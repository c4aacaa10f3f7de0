-- An anchor's location is its corner, no longer its centre: it moves by half
-- its scaled size. A missing scale counts as 1 and a missing size as (-1, -1),
-- as the clients that stored them placed such anchors.
UPDATE tessary_anchors SET location = ROW(
    (location).x - COALESCE(scale, 1::real) * COALESCE((size).width, -1::real) * 0.5::real,
    (location).y - COALESCE(scale, 1::real) * COALESCE((size).height, -1::real) * 0.5::real)::vector2f
  WHERE location IS NOT NULL;

-- Anchors get a numeric id; the canvas keeps the ids of its anchors in
-- their order.
ALTER TABLE tessary_anchors ADD COLUMN anchor_id bigint;
ALTER TABLE tessary_shared_canvases ADD COLUMN anchor_ids bigint[];

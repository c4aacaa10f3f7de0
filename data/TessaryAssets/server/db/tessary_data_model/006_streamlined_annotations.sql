-- Strokes hang directly below the item they are drawn on: each stroke of a
-- container moves to the container's parent, and the containers go, with the
-- stroke attributes that the model no longer has.
UPDATE tessary_annotations SET host_node_id = containers.host_node_id
  FROM tessary_annotation_containers AS containers
  WHERE tessary_annotations.host_node_id = containers.id;
DROP TABLE tessary_annotation_containers;
ALTER TABLE tessary_annotations DROP COLUMN finished;
ALTER TABLE tessary_annotations DROP COLUMN line_depth;
ALTER TABLE tessary_annotations DROP COLUMN line_points_minimum_distance;

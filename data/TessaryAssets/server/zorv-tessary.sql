-- The document type "zorv-tessary": a canvas. The server itself needs only
-- its root, under which the items of the canvas hang.
#version zorv_tessary, 1

CREATE TABLE tessary_shared_canvases (
  title text
) INHERITS (nodes);

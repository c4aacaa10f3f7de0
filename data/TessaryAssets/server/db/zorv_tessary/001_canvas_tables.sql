-- The stored root of the "zorv-tessary" document type (canvases).
CREATE TABLE IF NOT EXISTS tessary_shared_canvases (
  "title" text
) INHERITS (nodes);

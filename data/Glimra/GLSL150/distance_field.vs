#version 150 core
// Glyph quads of a text layout; positions stay in layout coordinates for
// the clip rectangle.
layout(std140) uniform FontBlock
{
  mat4 projection;
  mat4 model;
  vec4 color;
  vec4 outlineColor;
  vec4 clipRect;
  float lowerEdge;
  float upperEdge;
  float smoothing;
  float outlineEdge;
  float depth;
};

in vec2 vertex_position;
in vec2 vertex_uv;
in float vertex_invsize;
out vec2 uv;
out vec2 layoutPosition;
out float invSize;

// Every fragment of a primitive gets the block depth, so that opaque
// commands may be drawn in any order under the depth test.
vec4 placeAtDepth(vec4 p)
{
  return vec4(p.xy, (2.0 * depth - 1.0) * p.w, p.w);
}

void main()
{
  uv = vertex_uv;
  layoutPosition = vertex_position;
  invSize = vertex_invsize;
  gl_Position = placeAtDepth(projection * model * vec4(vertex_position, 0.0, 1.0));
}

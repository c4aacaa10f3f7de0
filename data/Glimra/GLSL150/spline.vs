#version 150 core
// Timed strokes: each vertex carries the window [range.x, range.y) of
// playback times in which it is shown. The block is the stroke block with the
// playback time after the depth; the fragment stage reads its first four
// members under its own block name, from the same binding. The block has an
// instance name so that its members do not clash with the fragment block's.
layout(std140) uniform TimedBlock
{
  mat4 projection;
  mat4 model;
  vec4 color;
  float depth;
  float time;
} timed;

in vec2 vertex_position;
in vec2 vertex_range;
in vec4 vertex_color;
out vec4 vertexColor;

vec4 placeAtDepth(vec4 p)
{
  return vec4(p.xy, (2.0 * timed.depth - 1.0) * p.w, p.w);
}

void main()
{
  // Outside its window a vertex is transparent (premultiplied zero), so
  // ink not yet drawn or already erased at this time leaves no trace.
  bool shown = vertex_range.x <= timed.time && timed.time < vertex_range.y;
  vertexColor = shown ? vertex_color : vec4(0.0);
  gl_Position = placeAtDepth(timed.projection * timed.model * vec4(vertex_position, 0.0, 1.0));
}

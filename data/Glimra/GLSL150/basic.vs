#version 150 core
// Untextured shapes: positions through the model and projection matrices.
layout(std140) uniform BasicBlock
{
  mat4 projection;
  mat4 model;
  vec4 color;
  float depth;
};

in vec2 vertex_position;

// Every fragment of a primitive gets the block depth, so that opaque
// commands may be drawn in any order under the depth test.
vec4 placeAtDepth(vec4 p)
{
  return vec4(p.xy, (2.0 * depth - 1.0) * p.w, p.w);
}

void main()
{
  gl_Position = placeAtDepth(projection * model * vec4(vertex_position, 0.0, 1.0));
}

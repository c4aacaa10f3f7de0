#version 150 core
// The vertex colour (premultiplied) scaled by the block colour.
layout(std140) uniform BasicBlock
{
  mat4 projection;
  mat4 model;
  vec4 color;
  float depth;
};

in vec4 vertexColor;
out vec4 fragColor;

void main()
{
  fragColor = vertexColor * color;
}

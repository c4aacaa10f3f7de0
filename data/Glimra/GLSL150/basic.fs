#version 150 core
// One premultiplied colour (already scaled by the opacity).
layout(std140) uniform BasicBlock
{
  mat4 projection;
  mat4 model;
  vec4 color;
  float depth;
};

out vec4 fragColor;

void main()
{
  fragColor = color;
}

#version 150 core
// The texture (premultiplied) tinted by the colour.
layout(std140) uniform BasicBlock
{
  mat4 projection;
  mat4 model;
  vec4 color;
  float depth;
};

uniform sampler2D tex;
in vec2 uv;
out vec4 fragColor;

void main()
{
  fragColor = texture(tex, uv) * color;
}

#version 150 core
// Blends the finer level tex[0] into the coarser tex[1] by the blend factor.
layout(std140) uniform TrilinearBlock
{
  mat4 projection;
  mat4 model;
  vec4 color;
  float depth;
  float blend;
};

uniform sampler2D tex[2];
in vec2 uv;
out vec4 fragColor;

void main()
{
  fragColor = mix(texture(tex[0], uv), texture(tex[1], uv), blend) * color;
}

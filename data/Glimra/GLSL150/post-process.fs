#version 150 core
// The default post-process pass: the input texture, sampled through the
// texture matrix, tinted by the colour.
layout(std140) uniform BasicBlock
{
  mat4 projection;
  mat4 model;
  vec4 color;
  float depth;
};

uniform sampler2D tex;
uniform mat3 texMatrix;
in vec2 uv;
out vec4 fragColor;

void main()
{
  vec2 at = (texMatrix * vec3(uv, 1.0)).xy;
  fragColor = texture(tex, at) * color;
}

#version 150 core
// Software colour correction: each pixel's straight colour looked up in the
// area's RGB cube, sampled at texel centres so the cube's corners map
// exactly, then premultiplied again.
layout(std140) uniform BasicBlock
{
  mat4 projection;
  mat4 model;
  vec4 color;
  float depth;
};

uniform sampler2D tex;
uniform sampler3D lut;
uniform mat3 texMatrix;
in vec2 uv;
out vec4 fragColor;

void main()
{
  vec4 source = texture(tex, (texMatrix * vec3(uv, 1.0)).xy);
  vec3 straight = source.a > 0.0 ? source.rgb / source.a : vec3(0.0);
  vec3 size = vec3(textureSize(lut, 0));
  vec3 at = straight * (size - 1.0) / size + 0.5 / size;
  fragColor = vec4(texture(lut, at).rgb * source.a, source.a) * color;
}

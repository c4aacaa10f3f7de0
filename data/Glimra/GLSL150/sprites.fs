#version 150 core
// The sprite texture (premultiplied) tinted by the sprite's straight colour.
layout(std140) uniform SpriteBlock
{
  mat4 projection;
  mat4 model;
  float velocityScale;
  float depth;
};

uniform sampler2D tex;
in vec2 uv;
in vec4 color;
out vec4 fragColor;

void main()
{
  fragColor = texture(tex, uv) * vec4(color.rgb * color.a, color.a);
}

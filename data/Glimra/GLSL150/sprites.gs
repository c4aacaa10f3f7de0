#version 150 core
// Turns each sprite point into a quad of its size, turned by its rotation
// and stretched along its velocity times the velocity scale.
layout(std140) uniform SpriteBlock
{
  mat4 projection;
  mat4 model;
  float velocityScale;
  float depth;
};

layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

in vec2 spriteVelocity[];
in vec4 spriteColor[];
in float spriteRotation[];
in float spriteSize[];
out vec2 uv;
out vec4 color;

void main()
{
  float halfSize = spriteSize[0] * 0.5;
  float c = cos(spriteRotation[0]);
  float s = sin(spriteRotation[0]);
  vec2 across = vec2(c, s) * halfSize;
  vec2 along = vec2(-s, c) * halfSize;
  vec2 stretch = spriteVelocity[0] * velocityScale * 0.5;
  vec2 centre = gl_in[0].gl_Position.xy;
  vec2 corners[4] = vec2[4](-across - along - stretch, across - along - stretch, -across + along + stretch,
                            across + along + stretch);
  vec2 uvs[4] = vec2[4](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0), vec2(1.0, 1.0));
  for (int i = 0; i < 4; ++i)
  {
    vec4 p = projection * model * vec4(centre + corners[i], 0.0, 1.0);
    gl_Position = vec4(p.xy, (2.0 * depth - 1.0) * p.w, p.w);
    uv = uvs[i];
    color = spriteColor[0];
    EmitVertex();
  }
  EndPrimitive();
}

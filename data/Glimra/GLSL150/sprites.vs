#version 150 core
// One point per sprite; the geometry stage makes the quad.
layout(std140) uniform SpriteBlock
{
  mat4 projection;
  mat4 model;
  float velocityScale;
  float depth;
};

in vec2 vertex_position;
in vec2 vertex_velocity;
in vec4 vertex_color;
in float vertex_rotation;
in float vertex_size;
out vec2 spriteVelocity;
out vec4 spriteColor;
out float spriteRotation;
out float spriteSize;

void main()
{
  spriteVelocity = vertex_velocity;
  spriteColor = vertex_color;
  spriteRotation = vertex_rotation;
  spriteSize = vertex_size;
  gl_Position = vec4(vertex_position, 0.0, 1.0);
}

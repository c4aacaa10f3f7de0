#version 150 core
// Distance-field glyphs: coverage rises from the lower to the upper edge,
// widened by the smoothing factor; beyond the outline edge the outline
// colour gives way to the text colour.
layout(std140) uniform FontBlock
{
  mat4 projection;
  mat4 model;
  vec4 color;
  vec4 outlineColor;
  vec4 clipRect;
  float lowerEdge;
  float upperEdge;
  float smoothing;
  float outlineEdge;
  float depth;
};

uniform sampler2D tex;
in vec2 uv;
in vec2 layoutPosition;
in float invSize;
out vec4 fragColor;

void main()
{
  if (layoutPosition.x < clipRect.x || layoutPosition.y < clipRect.y || layoutPosition.x > clipRect.z
      || layoutPosition.y > clipRect.w)
    discard;
  float distance = texture(tex, uv).r;
  float soft = smoothing * invSize;
  float coverage = smoothstep(lowerEdge - soft, upperEdge + soft, distance);
  vec4 inside = color;
  if (outlineEdge > 0.0)
    inside = mix(outlineColor, color, smoothstep(outlineEdge - soft, outlineEdge + soft, distance));
  fragColor = inside * coverage;
}

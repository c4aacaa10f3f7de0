#version 150 core
// Coverage of a rounded rectangle, all lengths in widths: a fragment is
// covered where its distance inward from the rounded edge lies between
// band.x and band.y, smoothed over one pixel.
layout(std140) uniform RoundedRectBlock
{
  mat4 projection;
  mat4 model;
  vec4 color;
  vec4 radii;
  vec2 band;
  float halfAspect;
  float depth;
};

in vec2 uv;
out vec4 fragColor;

void main()
{
  vec2 centre = vec2(0.5, halfAspect);
  vec2 p = uv - centre;
  // radii: low-x low-y, high-x low-y, high-x high-y, low-x high-y.
  float r = p.x < 0.0 ? (p.y < 0.0 ? radii.x : radii.w) : (p.y < 0.0 ? radii.y : radii.z);
  vec2 q = abs(p) - (centre - vec2(r));
  float outside = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
  float inward = -outside;
  float pixel = max(fwidth(inward), 1e-6);
  float coverage = clamp((inward - band.x) / pixel + 0.5, 0.0, 1.0) * clamp((band.y - inward) / pixel + 0.5, 0.0, 1.0);
  fragColor = color * coverage;
}

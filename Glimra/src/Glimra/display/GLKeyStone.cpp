/*
 * Holds four movable corners and the projective matrix that maps the unit square onto them. The
 * corners are node attributes, so they can be loaded with the node; the matrix is derived from
 * them and recomputed after loading, moving or rotating. Dragging works through a remembered
 * corner index, which the closest-corner search sets and later moves reuse. Where the corners
 * allow no finite matrix, the identity stands in.
 */
#include <Glimra/display/GLKeyStone.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <Torvik/log/Trace.hpp>

#include <cmath>

namespace Glimra
{
  struct GLKeyStone::D
  {
    explicit D(GLKeyStone* host)
      : rotations(host, "rotations", 0),
        vertices{Attrix::AttributeT<Geomi::Vector2T<float>>(nullptr, "v1", Geomi::Vector2T<float>(0, 0)),
                 Attrix::AttributeT<Geomi::Vector2T<float>>(nullptr, "v2", Geomi::Vector2T<float>(0, 0)),
                 Attrix::AttributeT<Geomi::Vector2T<float>>(nullptr, "v3", Geomi::Vector2T<float>(0, 0)),
                 Attrix::AttributeT<Geomi::Vector2T<float>>(nullptr, "v4", Geomi::Vector2T<float>(0, 0))}
    {
    }

    // Counts rotateVertices calls without wrapping at 4.
    Attrix::AttributeT<int> rotations;
    Attrix::AttributeT<Geomi::Vector2T<float>> vertices[4];
  };

  GLKeyStone::GLKeyStone(Attrix::Node* host, const QByteArray& name) : Attrix::Node(host, name), d(new D(this))
  {
    // The corners run around the square, and calculateMatrix relies on this order: v1 is the image
    // of (0, 0), v2 of (1, 0), v3 of (1, 1) and v4 of (0, 1).
    static const Geomi::Vector2T<float> unitSquare[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 4; ++i)
    {
      d->vertices[i] = unitSquare[i];
      addAttribute(&d->vertices[i]);
    }
    calculateMatrix();
  }

  GLKeyStone::~GLKeyStone() = default;

  bool GLKeyStone::deserialize(const Attrix::ArchiveElement& element)
  {
    if (!Attrix::Node::deserialize(element))
      return false;
    // The matrix is derived from the corners just read, so it would otherwise still describe the
    // old ones.
    calculateMatrix();
    return true;
  }

  void GLKeyStone::calculateMatrix()
  {
    const Geomi::Vector2T<float> p0 = d->vertices[0].value(), p1 = d->vertices[1].value(), p2 = d->vertices[2].value(),
                                 p3 = d->vertices[3].value();
    const float x0 = p0.x, y0 = p0.y, x1 = p1.x, y1 = p1.y, x2 = p2.x, y2 = p2.y, x3 = p3.x, y3 = p3.y;
    // Both sums are zero for a parallelogram; g and h then vanish and the map is affine.
    const float sx = x0 - x1 + x2 - x3;
    const float sy = y0 - y1 + y2 - y3;
    // The cross product of the edges meeting at v3, which is zero when v2, v3 and v4 lie on one
    // line.
    const float den = (y3 - y2) * (x1 - x2) - (y1 - y2) * (x3 - x2);
    // With corners (0,0), (1,0), (2,2), (0,1), sx = sy = 1 and den = -3, so g = h = -1/3. Below, a
    // = e = 2/3 and b = dd = 0, and the point (1,1) maps to (2/3) / (1 - 2/3) = 2 in both
    // directions, which is v3.
    const float g = (sx * (y3 - y2) - sy * (x3 - x2)) / den;
    const float h = (sy * (x1 - x2) - sx * (y1 - y2)) / den;
    if (den == 0.0f || !std::isfinite(g) || !std::isfinite(h))
    {
      // Three corners on one line: no projective map exists, so the area is
      // drawn uncorrected rather than with a non-finite matrix.
      Torvik::Trace::warning("GLKeyStone::calculateMatrix # corners (%g, %g) (%g, %g) (%g, %g) (%g, %g) of '%s' "
                             "span no quadrilateral, using the identity",
                             double(x0), double(y0), double(x1), double(y1), double(x2), double(y2), double(x3),
                             double(y3), name().constData());
      matrix_ = Geomi::Matrix4T<float>::identity();
      return;
    }
    const float a = x1 - x0 + g * x1;
    const float b = x3 - x0 + h * x3;
    const float c = x0;
    const float dd = y1 - y0 + g * y1;
    const float e = y3 - y0 + h * y3;
    const float f = y0;
    for (float v : {a, b, c, dd, e, f})
      if (!std::isfinite(v))
      {
        // Corners read from a file may be huge or not numbers at all.
        Torvik::Trace::warning("GLKeyStone::calculateMatrix # corners of '%s' give a non-finite matrix, using the "
                               "identity",
                               name().constData());
        matrix_ = Geomi::Matrix4T<float>::identity();
        return;
      }
    // The values are given row by row. The third row passes z through, and the last row (g, h, 0,
    // 1) produces the w that gives the perspective.
    matrix_ = Geomi::Matrix4T<float>(a, b, 0, c, dd, e, 0, f, 0, 0, 1, 0, g, h, 0, 1);
  }

  // Changes the corner only; matrix_ keeps its old value until calculateMatrix runs.
  void GLKeyStone::setVertex(int index, float x, float y)
  {
    if (index < 0 || index > 3)
    {
      Torvik::Trace::error("GLKeyStone::setVertex # corner index %d is not 0 to 3", index);
      return;
    }
    d->vertices[index] = Geomi::Vector2T<float>(x, y);
  }

  Geomi::Vector2T<float> GLKeyStone::vertex(int index) const
  {
    return (index >= 0 && index < 4) ? d->vertices[index].value() : Geomi::Vector2T<float>(0, 0);
  }

  bool GLKeyStone::moveVertex(Geomi::Vector2T<float> p)
  {
    // The selection changes even if the move is then refused, so moveLastVertex acts on this
    // corner afterwards.
    selected_ = closestVertex(p);
    const Geomi::Vector2T<float> v = d->vertices[selected_].value();
    const float dx = v.x - p.x, dy = v.y - p.y;
    // The corner must be within 0.1 of the point. For a corner at (0, 0), the point (0.05, 0.05)
    // is about 0.07 away and moves it, while (0.1, 0.1) at about 0.14 does not.
    if (std::sqrt(dx * dx + dy * dy) > 0.1f)
      return false;
    d->vertices[selected_] = p;
    calculateMatrix();
    return true;
  }

  void GLKeyStone::moveLastVertex(const Geomi::Vector2T<float>& delta)
  {
    d->vertices[selected_] = d->vertices[selected_].value() + delta;
    calculateMatrix();
  }

  void GLKeyStone::selectVertex(Geomi::Vector2T<float> p) { selected_ = closestVertex(p); }

  void GLKeyStone::selectNextVertex() { selected_ = (selected_ + 1) % 4; }

  Geomi::Vector2T<float> GLKeyStone::selectedVertex() const { return d->vertices[selected_].value(); }

  // Returns an index from 0 to 3, the lowest one on a tie, so selected_ can index the corners
  // directly.
  int GLKeyStone::closestVertex(Geomi::Vector2T<float> p) const
  {
    int best = 0;
    float bestDistance = 0;
    for (int i = 0; i < 4; ++i)
    {
      const Geomi::Vector2T<float> v = d->vertices[i].value();
      const float dx = v.x - p.x, dy = v.y - p.y;
      const float distance = std::sqrt(dx * dx + dy * dy);
      if (i == 0 || distance < bestDistance)
      {
        best = i;
        bestDistance = distance;
      }
    }
    return best;
  }

  Geomi::Vector2T<float> GLKeyStone::closest(Geomi::Vector2T<float> p) const
  {
    return d->vertices[closestVertex(p)].value();
  }

  // Shifts each corner's position down by one index, v1 taking v2's place and v4 the old v1's.
  // selected_ keeps its index and so refers to a different position afterwards.
  void GLKeyStone::rotateVertices()
  {
    const Geomi::Vector2T<float> first = d->vertices[0].value();
    for (int i = 0; i < 3; ++i)
      d->vertices[i] = d->vertices[i + 1].value();
    d->vertices[3] = first;
    d->rotations = d->rotations.value() + 1;
    calculateMatrix();
  }

  int GLKeyStone::rotations() const { return d->rotations.value(); }

  // Uses the index of the corner nearest the origin: 0 for the unit square and 3 after one
  // rotateVertices, since the origin has then moved to v4.
  GLKeyStone::Rotation GLKeyStone::estimateRotation() const { return closestVertex(Geomi::Vector2T<float>(0, 0)); }

  Geomi::Vector4T<float> GLKeyStone::project(Geomi::Vector2T<float> p) const
  {
    Geomi::Vector4T<float> v = matrix_ * Geomi::Vector4T<float>(p.x, p.y, 0.5f, 1.0f);
    // The result is homogeneous, with x and y not yet divided by w. Multiplying z by the same w
    // makes the later division give 0.5 again, so the depth stays constant over the area.
    v.z *= matrix_(3, 0) * p.x + matrix_(3, 1) * p.y + 1.0f;
    return v;
  }

  // Unlike project, this divides x and y by w itself, while the returned w stays undivided. The
  // division is unguarded, so m must give a nonzero w at p for finite results.
  Geomi::Vector4T<float> GLKeyStone::projectCorrected(const Geomi::Matrix4T<float>& m, Geomi::Vector2T<float> p)
  {
    const Geomi::Vector4T<float> v = m * Geomi::Vector4T<float>(p.x, p.y, 0.0f, 1.0f);
    return Geomi::Vector4T<float>(v.x / v.w, v.y / v.w, v.z * (m(3, 0) * p.x + m(3, 1) * p.y + 1.0f), v.w);
  }
} // namespace Glimra

// Glimra/render/Transformer.cpp - the matrix stack and the 2D projection.
#include <Glimra/render/Transformer.hpp>

namespace Glimra
{
  // Starts with one identity level, because reading or replacing the current matrix needs a top
  // element.
  Transformer::Transformer() : m_stack{Geomi::Matrix4f::identity()} {}

  Transformer::Transformer(const Transformer& other) = default;

  Transformer& Transformer::operator=(const Transformer& other)
  {
    if (this != &other)
      m_stack = other.m_stack;
    return *this;
  }

  Transformer::~Transformer() = default;

  // Drops the z row and column, which gives the mapping of points in the plane z = 0, with the
  // resulting z ignored.
  Geomi::Matrix3f Transformer::transform3() const
  {
    const Geomi::Matrix4f& t = transform();
    return Geomi::Matrix3f(t(0, 0), t(0, 1), t(0, 3), t(1, 0), t(1, 1), t(1, 3), t(3, 0), t(3, 1), t(3, 3));
  }

  // The counterpart of transform3(): x, y and w keep their coefficients and z passes through
  // unchanged. A 2D translation in a(0, 2) and a(1, 2) moves to the fourth column.
  Geomi::Matrix4f Transformer::widen(const Geomi::Matrix3f& a)
  {
    return Geomi::Matrix4f(a(0, 0), a(0, 1), 0.0f, a(0, 2), a(1, 0), a(1, 1), 0.0f, a(1, 2), 0.0f, 0.0f, 1.0f, 0.0f,
                           a(2, 0), a(2, 1), 0.0f, a(2, 2));
  }

  // Saves the current matrix by doubling it. The effective transform stays the same, so
  // beforeTransformChange() is not called.
  void Transformer::pushTransform() { m_stack.push_back(transform()); }

  void Transformer::pushTransform(const Geomi::Matrix4f& m)
  {
    beforeTransformChange();
    m_stack.push_back(m);
  }

  void Transformer::pushTransform(const Geomi::Matrix3f& m) { pushTransform(widen(m)); }

  void Transformer::pushTransformLeftMul(const Geomi::Matrix4f& m)
  {
    beforeTransformChange();
    // Points are column vectors in project(), so a matrix multiplied from the left acts after the
    // current transform.
    const Geomi::Matrix4f product = m * transform();
    m_stack.push_back(product);
  }

  void Transformer::pushTransformLeftMul(const Geomi::Matrix3f& m) { pushTransformLeftMul(widen(m)); }

  void Transformer::pushTransformRightMul(const Geomi::Matrix4f& m)
  {
    beforeTransformChange();
    // Here `m` acts on points first and the current transform after it.
    const Geomi::Matrix4f product = transform() * m;
    m_stack.push_back(product);
  }

  void Transformer::pushTransformRightMul(const Geomi::Matrix3f& m) { pushTransformRightMul(widen(m)); }

  void Transformer::popTransform()
  {
    beforeTransformChange();
    if (!m_stack.empty())
      m_stack.pop_back();
  }

  void Transformer::setTransform(const Geomi::Matrix4f& m)
  {
    beforeTransformChange();
    // Replaces only the top level; the levels saved below it stay for later pops.
    m_stack.back() = m;
  }

  void Transformer::leftMul(const Geomi::Matrix4f& m)
  {
    beforeTransformChange();
    m_stack.back() = m_stack.back() * m;
  }

  void Transformer::rightMul(const Geomi::Matrix4f& m)
  {
    beforeTransformChange();
    m_stack.back() = m * m_stack.back();
  }

  void Transformer::resetTransform()
  {
    beforeTransformChange();
    // Discards the saved levels as well, unlike setTransform.
    m_stack.clear();
    m_stack.push_back(Geomi::Matrix4f::identity());
  }

  Geomi::Vector2f Transformer::project(const Geomi::Vector2f& p) const
  {
    const Geomi::Matrix3f m = transform3();
    // For affine matrices w is 1: a translation by (10, 5) takes (2, 3) to (12, 8). With
    // perspective it varies by point, and a w of 0 gives infinite or NaN coordinates.
    const float w = m(2, 0) * p.x + m(2, 1) * p.y + m(2, 2);
    return Geomi::Vector2f((m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2)) / w,
                           (m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)) / w);
  }

  Geomi::Vector2f Transformer::unproject(const Geomi::Vector2f& p) const
  {
    // Matrix3T::inverse leaves the adjugate unscaled when the determinant is
    // within its tolerance, which is the fallback wanted here.
    const Geomi::Matrix3f inverse = transform3().inverse(nullptr, 1e-8f);
    // Dividing by w cancels any common factor of the matrix, so an adjugate that was not divided
    // by the determinant still gives the same point as the true inverse would.
    const float w = inverse(2, 0) * p.x + inverse(2, 1) * p.y + inverse(2, 2);
    return Geomi::Vector2f((inverse(0, 0) * p.x + inverse(0, 1) * p.y + inverse(0, 2)) / w,
                           (inverse(1, 0) * p.x + inverse(1, 1) * p.y + inverse(1, 2)) / w);
  }

  // Called before the stack is touched, so transform() still returns the old matrix at this point.
  void Transformer::beforeTransformChange() {}
}

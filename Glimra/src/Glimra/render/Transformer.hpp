// Glimra/render/Transformer.hpp - a stack of 4x4 matrices whose top is the current
// transform.
//
// Matrices are row-major and act on column vectors (M.p), so in A.B the
// matrix B applies first. Every operation that changes the current transform
// first calls the protected hook `beforeTransformChange`, which lets a
// derived class flush work recorded under the old transform.
#pragma once

#include <Geomi/Matrix3T.hpp>
#include <Geomi/Matrix4T.hpp>
#include <Geomi/Vector2T.hpp>

#include <cstddef>
#include <vector>

namespace Glimra
{
  class Transformer
  {
  public:
    /// The stack holds one identity matrix.
    Transformer();
    Transformer(const Transformer& other);
    Transformer& operator=(const Transformer& other);
    virtual ~Transformer();

    /// The top of the stack.
    const Geomi::Matrix4f& transform() const { return m_stack.back(); }
    /// The 2D view of the top: rows and columns 0, 1 and 3.
    Geomi::Matrix3f transform3() const;
    std::size_t stackSize() const { return m_stack.size(); }

    /// Pushes a copy of the top; the current transform does not change, so
    /// the hook is not called.
    void pushTransform();
    /// Pushes `m` itself.
    void pushTransform(const Geomi::Matrix4f& m);
    void pushTransform(const Geomi::Matrix3f& m);
    /// Pushes m.top: `m` applies after the current transform.
    void pushTransformLeftMul(const Geomi::Matrix4f& m);
    void pushTransformLeftMul(const Geomi::Matrix3f& m);
    /// Pushes top.m: `m` applies first, the usual way to enter a local frame.
    void pushTransformRightMul(const Geomi::Matrix4f& m);
    void pushTransformRightMul(const Geomi::Matrix3f& m);
    void popTransform();

    void setTransform(const Geomi::Matrix4f& m);
    /// Replaces the top by top.m: the opposite order of `pushTransformLeftMul`.
    void leftMul(const Geomi::Matrix4f& m);
    /// Replaces the top by m.top: the opposite order of `pushTransformRightMul`.
    void rightMul(const Geomi::Matrix4f& m);
    /// Empties the stack and pushes the identity.
    void resetTransform();

    /// Maps `p` through the 2D view, dividing by its w.
    Geomi::Vector2f project(const Geomi::Vector2f& p) const;
    /// The inverse of `project`. A 2D view whose determinant is within 1e-8
    /// of 0 is undone with its unscaled adjugate.
    Geomi::Vector2f unproject(const Geomi::Vector2f& p) const;

    /// A 3x3 matrix widened to 4x4: z passes unchanged.
    static Geomi::Matrix4f widen(const Geomi::Matrix3f& m);

  protected:
    /// Runs before every change of the current transform; empty here.
    virtual void beforeTransformChange();

  private:
    // Popping the last matrix is never done by the library; the stack then
    // stays empty and `transform()` must not be read.
    std::vector<Geomi::Matrix4f> m_stack;
  };
}

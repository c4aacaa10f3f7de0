// Glimra/display/GLKeyStone.hpp - the keystone correction of one display
// area: four corners in the area's unit square and the projective matrix that
// maps the unit square onto the quadrilateral they span.
#pragma once

#include <Attrix/Node.hpp>

#include <Geomi/Matrix4T.hpp>
#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector4T.hpp>

#include <QtCore/QByteArray>

#include <array>
#include <memory>

namespace Glimra
{
  /// Corners v1..v4 are the images of (0, 0), (1, 0), (1, 1) and (0, 1). The
  /// matrix follows the corners only through the operations below (and a
  /// successful `deserialize`); a corner written through its attribute
  /// leaves the matrix stale until `calculateMatrix`.
  class GLKeyStone : public Attrix::Node
  {
  public:
    /// The index (0 to 3) of the corner nearest to the origin.
    using Rotation = int;

    GLKeyStone(Attrix::Node* host, const QByteArray& name);
    ~GLKeyStone() override;

    bool deserialize(const Attrix::ArchiveElement& element) override;

    /// Recomputes the matrix from the corners. Corners of which three lie on
    /// one line give no projective map: the matrix becomes the identity and
    /// a warning is logged.
    void calculateMatrix();
    const Geomi::Matrix4T<float>& matrix() const { return matrix_; }

    /// Stores a corner (index 0 to 3) without recomputing the matrix.
    void setVertex(int index, float x, float y);
    Geomi::Vector2T<float> vertex(int index) const;
    /// Selects the nearest corner and moves it to `p` when it lies within 0.1.
    bool moveVertex(Geomi::Vector2T<float> p);
    void moveLastVertex(const Geomi::Vector2T<float>& delta);
    void selectVertex(Geomi::Vector2T<float> p);
    void selectNextVertex();
    int selected() const { return selected_; }
    Geomi::Vector2T<float> selectedVertex() const;
    int closestVertex(Geomi::Vector2T<float> p) const;
    Geomi::Vector2T<float> closest(Geomi::Vector2T<float> p) const;
    /// (v1, v2, v3, v4) becomes (v2, v3, v4, v1) and "rotations" grows by one.
    void rotateVertices();
    int rotations() const;
    Rotation estimateRotation() const;

    /// matrix · (p, 0.5, 1) with z multiplied by the homogeneous weight term;
    /// not divided by w.
    Geomi::Vector4T<float> project(Geomi::Vector2T<float> p) const;
    /// m · (p, 0, 1) with x and y divided by w.
    static Geomi::Vector4T<float> projectCorrected(const Geomi::Matrix4T<float>& m, Geomi::Vector2T<float> p);

  private:
    struct D;
    std::unique_ptr<D> d;
    Geomi::Matrix4T<float> matrix_;
    int selected_ = 0;
  };
} // namespace Glimra

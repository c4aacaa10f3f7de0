// Glimra/render/RGBCube.hpp - a 3D colour lookup table and its 3D texture.
//
// For division d the table holds the d x d x d grid (red fastest, grid point
// i standing for the input i / (d - 1)) followed by d - 1 samples on the grey
// axis at the midpoints between neighbouring diagonal grid points: d^3 + d - 1
// entries of (r, g, b, e), e being the entry's error. The texture (edge
// "dimension") is rebuilt lazily from the table, through a table upsampled to
// division 2d - 1 so that the grey samples become grid points.
//
// A cube whose table does not match its division (or whose division is
// below 2, or whose dimension is below 2) is undefined: a broken
// configuration never reaches the texture build. No lock is taken: the cube
// belongs to the thread that owns the display layout.
#pragma once

#include <Attrix/Node.hpp>

#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace Glimra
{
  class ColorCorrection;
  class Texture;

  class RGBCube : public Attrix::Node
  {
  public:
    /// Empty table, division 0, dimension 32.
    RGBCube(Attrix::Node* host, const QByteArray& name);
    ~RGBCube() override;

    // Attrix::Node
    /// Restores the node; a table that does not fit its division, a division
    /// below 1 or beyond the largest, or a dimension outside 2 ... 256 is
    /// refused with a warning: the previous values come back and the result
    /// is false.
    bool deserialize(const Attrix::ArchiveElement& element) override;

    int division() const;
    int dimension() const;
    void setDimension(int dimension);
    std::size_t rgbCount() const;
    /// The table fits a division of 2 or more and the dimension is usable.
    bool isDefined() const;
    /// Moves on every change of the table, the division or the dimension;
    /// the texture is current when its generation equals this count.
    int changeCount() const;

    /// Resizes the table to d^3 + d - 1 entries (existing entries keep their
    /// index, new ones are zero) and sets the division. A division below 1
    /// or above `MaxDivision` is refused with a warning.
    void setDivision(int d);
    static constexpr int MaxDivision = 256;

    Geomi::Vector3f getRGB(int r, int g, int b) const;
    Geomi::Vector3f getIndex(std::size_t i) const;
    /// The entries become (v, -1).
    void setRGB(int r, int g, int b, Geomi::Vector3f v);
    void setIndex(std::size_t i, Geomi::Vector3f v);
    void setError(std::size_t i, float e);
    /// Every entry becomes (v, 0).
    void setAll(Geomi::Vector3f v);
    /// The full-white grid entry; (0, 0, 0) for an empty table.
    Geomi::Vector3f white() const;
    /// The entry nearest to v (the first of equal distance); -1 when empty.
    int findClosestRGBIndex(Geomi::Vector3f v) const;
    /// The whole table as stored.
    const std::vector<Geomi::Vector4f>& table() const;

    /// The identity table of division d (d >= 2).
    void createDefault(int d);
    /// The 3 x 3 x 3 table of a colour correction's clamped display values.
    void fromColorSplines(const ColorCorrection& correction);

    /// Rebuilds the texture when the cube changed since the last build and
    /// returns it. An undefined cube is not built; a texture without data
    /// logs a warning on every call.
    const Texture& asTexture() const;

    /// The trilinear lookup of an input colour in the grid of a table of
    /// division d; the grey entries never take part. Inputs that are not
    /// numbers count as 0.
    static Geomi::Vector3f lookup(const std::vector<Geomi::Vector4f>& table, int d, Geomi::Vector3f input);
    /// The table of division 2d - 1 whose grid carries the grey samples.
    static std::vector<Geomi::Vector4f> upsample(const std::vector<Geomi::Vector4f>& table, int d);
    /// The texel byte of an output value; a value that is not a number gives 0.
    static unsigned char texelByte(float value);

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}

// Glimra/render/ColorCorrection.hpp - the colour correction of one display area:
// three per-channel tone curves plus per-channel gamma, contrast and
// brightness.
//
// The display value of channel c at input x is
//   pow(S_c(x) + (contrast_c - 1) * (x - 0.5), gamma_c) + brightness_c,
// S_c being the channel's spline. Every change of a curve or modifier sends
// the node event "changed". Consumers read the correction as values, as a
// byte table (`fill`) or as a 3 x 3 x 3 RGB cube, which is rebuilt on the
// first read after a change. A strong negative contrast can make the power's
// base negative: such a value is not a number, and every clamped read turns
// it into 0 so that no byte is made of it.
//
// No lock is taken: a correction belongs to the thread that owns the display
// layout, and the "changed" listeners run synchronously on the changing thread.
#pragma once

#include <Attrix/Node.hpp>

#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Torvik
{
  class BinaryData;
}

namespace Glimra
{
  class RGBCube;

  class ColorCorrection : public Attrix::Node
  {
  public:
    using Points = std::vector<Geomi::Vector2f>;

    /// The identity correction; sends "changed" once.
    ColorCorrection(Attrix::Node* host, const QByteArray& name);
    ~ColorCorrection() override;

    // Attrix::Node
    /// Restores the node, adds the curve end points and sets the identity
    /// flag; curves within the identity tolerance become exactly the
    /// identity. Returns the node read's result.
    bool deserialize(const Attrix::ArchiveElement& element) override;
    /// Older element forms: "offsets", "red", "green" and "blue".
    bool readElement(const Attrix::ArchiveElement& element) override;

    Geomi::Vector3f gamma() const;
    Geomi::Vector3f contrast() const;
    Geomi::Vector3f brightness() const;
    void setGamma(const Geomi::Vector3f& gamma);
    void setContrast(const Geomi::Vector3f& contrast);
    void setBrightness(const Geomi::Vector3f& brightness);

    const Points& controlPoints(int channel) const;
    /// A copy; with `withModifiers` each y is the display value at its x.
    Points controlPoints(int channel, bool withModifiers) const;
    /// The y of point `index` of the three curves.
    Geomi::Vector3f controlPoint(std::size_t index) const;
    void setControlPoint(std::size_t index, const Geomi::Vector3f& v);
    /// With `withModifiers`, y is a display value and is mapped back first.
    int addControlPoint(float x, float y, int channel, bool withModifiers);
    void removeControlPoint(int index, int channel);
    int nearestControlPoint(float x, int channel, bool withModifiers, Geomi::Vector2f& point) const;
    void changeUniform(int channel, float delta);
    void multiplyRGBValues(float factor, bool clamp);
    /// Curves (0, 0)-(1, 1), gamma and contrast 1, brightness 0.
    void setIdentity();
    /// Curves through (x, x) for every x given.
    void setIdentity(const std::vector<float>& xs);
    /// Set at construction and by `deserialize`; the setters leave it.
    bool isIdentity() const;

    /// The curve's raw or display value; `clamp` limits it to [0, 1] and
    /// turns a value that is not a number into 0.
    float value(float x, int channel, bool clamp, bool withModifiers) const;
    /// Clamped display values of the three channels.
    Geomi::Vector3f value(float x) const;
    Geomi::Vector3f valueRGB(float x, bool clamp, bool withModifiers) const;
    /// Entry i gets round(255 * display value at i / n) per channel.
    void fill(std::vector<Geomi::Vector3T<unsigned char>>& table) const;
    /// The correction as an RGB cube, rebuilt on the first call after a change.
    const RGBCube& asRGBCube() const;

    void encode(Torvik::BinaryData& data) const;
    /// Applies nothing and returns false (with a warning) on a bad stream,
    /// including a point count below 0 or beyond the bytes left.
    bool decode(Torvik::BinaryData& data);

    /// How many "changed" events the correction has sent.
    uint64_t changesSent() const;

  private:
    void changed();

    class D;
    std::unique_ptr<D> m_d;
  };
}

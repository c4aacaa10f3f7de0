// Glimra/BezierNode.hpp - one node of an ink stroke: a point with its two
// control points, each with a z that is half of the stroke width there.
//
// Header-only, so that the data model and the client engine's list links
// can hold strokes without linking the image library. Its wire form is 36
// bytes (nine little-endian 32-bit floats) and its text form nine numbers
// separated by one blank; the archive tag is "BezierNode".
#pragma once

#include <Attrix/ValueText.hpp>

#include <Geomi/Vector3T.hpp>

#include <QtCore/QByteArray>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <type_traits>

namespace Glimra
{
  /// The segment between two consecutive nodes is the cubic Bezier curve
  /// through the first node's point and control-out and the second node's
  /// control-in and point; z is interpolated like x and y.
  struct BezierNode
  {
    static constexpr int wireSize = 36;

    Geomi::Vector3f controlIn;
    Geomi::Vector3f point;
    Geomi::Vector3f controlOut;

    BezierNode() = default;
    BezierNode(const Geomi::Vector3f& in, const Geomi::Vector3f& p, const Geomi::Vector3f& out)
      : controlIn(in), point(p), controlOut(out)
    {
    }

    /// The nine components in wire order: control-in, point, control-out.
    std::array<float, 9> components() const
    {
      return {controlIn.x, controlIn.y,  controlIn.z,  point.x,     point.y,
              point.z,     controlOut.x, controlOut.y, controlOut.z};
    }
    void setComponents(const std::array<float, 9>& c)
    {
      controlIn = Geomi::Vector3f(c[0], c[1], c[2]);
      point = Geomi::Vector3f(c[3], c[4], c[5]);
      controlOut = Geomi::Vector3f(c[6], c[7], c[8]);
    }

    /// The 36-byte wire form, little-endian whatever the host's order.
    QByteArray toBytes() const
    {
      QByteArray out(wireSize, '\0');
      const std::array<float, 9> c = components();
      for (int i = 0; i < 9; ++i)
      {
        uint32_t bits = 0;
        std::memcpy(&bits, &c[size_t(i)], 4);
        for (int b = 0; b < 4; ++b)
          out[i * 4 + b] = char((bits >> (8 * b)) & 0xffu);
      }
      return out;
    }
    /// Reads the wire form; false (and the node unchanged) unless `bytes`
    /// holds exactly 36 bytes.
    bool fromBytes(const QByteArray& bytes)
    {
      if (bytes.size() != wireSize)
        return false;
      std::array<float, 9> c{};
      for (int i = 0; i < 9; ++i)
      {
        uint32_t bits = 0;
        for (int b = 0; b < 4; ++b)
          bits |= uint32_t(uint8_t(bytes[i * 4 + b])) << (8 * b);
        std::memcpy(&c[size_t(i)], &bits, 4);
      }
      setComponents(c);
      return true;
    }

    bool operator==(const BezierNode& other) const { return components() == other.components(); }
    bool operator!=(const BezierNode& other) const { return !(*this == other); }
  };

  // Other libraries copy nodes as raw 36-byte records, so the memory image is
  // the nine floats in wire order without padding.
  static_assert(sizeof(BezierNode) == BezierNode::wireSize, "a node is nine floats without padding");
  static_assert(offsetof(BezierNode, controlIn) == 0 && offsetof(BezierNode, point) == 12 &&
                  offsetof(BezierNode, controlOut) == 24,
                "control-in, point, control-out in this order");
  static_assert(std::is_standard_layout_v<BezierNode> && std::is_trivially_copyable_v<BezierNode>,
                "a node is copied as raw bytes");
} // namespace Glimra

namespace Attrix
{
  /// Nine numbers in wire order, general notation with at most six
  /// significant digits; a component missing from a text reads as 0.
  template <>
  struct ValueTextTraits<Glimra::BezierNode>
  {
    static constexpr bool hasText = true;
    static const char* name() { return "BezierNode"; }
    static const char* metaName() { return "Glimra::BezierNode"; }
    static const char* tag() { return "BezierNode"; }
    static void write(std::ostream& stream, const Glimra::BezierNode& value)
    {
      const std::array<float, 9> c = value.components();
      for (size_t i = 0; i < c.size(); ++i)
      {
        if (i)
          stream << ' ';
        ValueText::writeNumber(stream, c[i]);
      }
    }
    static bool read(std::istream& stream, Glimra::BezierNode& value)
    {
      std::array<float, 9> c{};
      const bool ok = ValueText::readNumbers(stream, c.data(), 9);
      value.setComponents(c);
      return ok;
    }
  };
} // namespace Attrix

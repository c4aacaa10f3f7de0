// Glimra/render/ColorCorrection.cpp - tone curves, modifiers, the binary form and
// the older element forms.
#include <Glimra/render/ColorCorrection.hpp>

#include <Glimra/render/RGBCube.hpp>

#include <Attrix/ArchiveElement.hpp>
#include <Attrix/AttributeContainer.hpp>
#include <Attrix/AttributeSpline.hpp>

#include <Wendrel/AttributeValueTypes.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace Glimra
{
  namespace
  {
    /// Limits to [0, 1]; a value that is not a number becomes 0.
    float clamp01(float v)
    {
      // The test is negated because every comparison with a value that is not a number is false,
      // so such a value fails v > 0 and takes the zero branch together with the negatives.
      if (!(v > 0.0f))
        return 0.0f;
      return v < 1.0f ? v : 1.0f;
    }

    // Contrast tilts the curve around x = 0.5, where its term vanishes, before the power and the
    // brightness are applied. With y 0.5, x 0.75, gamma 1, contrast 2 and brightness 0 the result
    // is 0.5 + 1 * 0.25 = 0.75.
    float display(float y, float x, float gamma, float contrast, float brightness)
    {
      return std::pow(y + (contrast - 1.0f) * (x - 0.5f), gamma) + brightness;
    }

    // The index is the channel number; `readElement` maps the older names red, green and blue to
    // the same indices 0, 1 and 2.
    const char* const SplineNames[3] = {"spline0", "spline1", "spline2"};

    // Every index other than 0 and 1 selects z, so callers keep c within 0 to 2.
    float component(const Geomi::Vector3f& v, int c) { return c == 0 ? v.x : (c == 1 ? v.y : v.z); }
  }

  class ColorCorrection::D
  {
  public:
    // The attributes are built on the host node with neutral modifiers, while the cube gets no
    // host because it is only a cache.
    explicit D(ColorCorrection* host)
      : splines{std::make_unique<Attrix::AttributeSpline>(host, SplineNames[0]),
                std::make_unique<Attrix::AttributeSpline>(host, SplineNames[1]),
                std::make_unique<Attrix::AttributeSpline>(host, SplineNames[2])},
        gamma(host, "gamma", Geomi::Vector3f(1.0f, 1.0f, 1.0f)),
        contrast(host, "contrast", Geomi::Vector3f(1.0f, 1.0f, 1.0f)),
        brightness(host, "brightness", Geomi::Vector3f(0.0f, 0.0f, 0.0f)),
        cube(nullptr, QByteArray())
    {
    }

    // Packs one channel as x = gamma, y = contrast, z = brightness. `displayValue` and
    // `addControlPoint` unpack by that order, so change all three together.
    Geomi::Vector3f modifiers(int channel) const
    {
      return Geomi::Vector3f(component(gamma.value(), channel), component(contrast.value(), channel),
                             component(brightness.value(), channel));
    }

    // The raw curve value comes first and the input position second; swapping them compiles but
    // gives wrong results wherever the curve is not the identity.
    float displayValue(float y, float x, int channel) const
    {
      const Geomi::Vector3f m = modifiers(channel);
      return display(y, x, m.x, m.y, m.z);
    }

    std::array<std::unique_ptr<Attrix::AttributeSpline>, 3> splines;
    Attrix::AttributeT<Geomi::Vector3f> gamma;
    Attrix::AttributeT<Geomi::Vector3f> contrast;
    Attrix::AttributeT<Geomi::Vector3f> brightness;
    bool identity = true;
    /// The cache of `asRGBCube`, stale after every "changed".
    mutable RGBCube cube;
    // Starts true so that the first `asRGBCube` call builds the cube.
    mutable bool cubeStale = true;
    uint64_t changesSent = 0;
  };

  ColorCorrection::ColorCorrection(Attrix::Node* host, const QByteArray& name)
    : Attrix::Node(host, name), m_d(std::make_unique<D>(this))
  {
    // The event has to exist before `changed` sends it further down.
    eventAddOut("changed");
    for (auto& spline : m_d->splines)
      spline->fixEdges();
    setIdentity();
    // Sent by hand, since no listener is attached yet that would turn the identity's attribute
    // changes into an event.
    changed();
    // Registered after the identity is applied, so that construction sends
    // exactly one "changed".
    auto listen = [this](Attrix::Attribute& attribute) {
      // Capturing this is sound because the attributes live in m_d and go away with the
      // correction.
      attribute.addListener([this]() { changed(); }, Attrix::Attribute::CHANGE_ROLE);
    };
    listen(m_d->gamma);
    listen(m_d->contrast);
    listen(m_d->brightness);
    for (auto& spline : m_d->splines)
      listen(*spline);
  }

  ColorCorrection::~ColorCorrection() = default;

  // The stale flag and the counter are updated before the event goes out. Listeners run inside
  // `eventSend`, so one that reads `asRGBCube` there gets a rebuilt cube rather than the previous
  // one.
  void ColorCorrection::changed()
  {
    m_d->cubeStale = true;
    ++m_d->changesSent;
    eventSend("changed");
  }

  uint64_t ColorCorrection::changesSent() const { return m_d->changesSent; }

  Geomi::Vector3f ColorCorrection::gamma() const { return m_d->gamma.value(); }
  Geomi::Vector3f ColorCorrection::contrast() const { return m_d->contrast.value(); }
  Geomi::Vector3f ColorCorrection::brightness() const { return m_d->brightness.value(); }

  void ColorCorrection::setGamma(const Geomi::Vector3f& gamma) { m_d->gamma.setValue(gamma, Attrix::Attribute::USER); }

  void ColorCorrection::setContrast(const Geomi::Vector3f& contrast)
  {
    m_d->contrast.setValue(contrast, Attrix::Attribute::USER);
  }

  void ColorCorrection::setBrightness(const Geomi::Vector3f& brightness)
  {
    m_d->brightness.setValue(brightness, Attrix::Attribute::USER);
  }

  // The channel indexes the array of three splines unchecked, here and in the other per-channel
  // methods, so it must be 0, 1 or 2.
  const ColorCorrection::Points& ColorCorrection::controlPoints(int channel) const
  {
    return m_d->splines[std::size_t(channel)]->points();
  }

  ColorCorrection::Points ColorCorrection::controlPoints(int channel, bool withModifiers) const
  {
    Points points = controlPoints(channel);
    if (withModifiers)
    {
      for (Geomi::Vector2f& p : points)
        p.y = m_d->displayValue(p.y, p.x, channel);
    }
    return points;
  }

  // Each of the three curves needs a point at this index. The curves can differ in length, because
  // `addControlPoint` and `removeControlPoint` work on a single channel.
  Geomi::Vector3f ColorCorrection::controlPoint(std::size_t index) const
  {
    return Geomi::Vector3f(controlPoints(0)[index].y, controlPoints(1)[index].y, controlPoints(2)[index].y);
  }

  // Stores raw curve values, without mapping them back through the modifiers; the x of each point
  // stays. The index must exist in all three curves.
  void ColorCorrection::setControlPoint(std::size_t index, const Geomi::Vector3f& v)
  {
    for (int c = 0; c < 3; ++c)
    {
      // The edit is made on a copy and handed back through `setPoints`, so the spline itself takes
      // part in the change.
      Points points = controlPoints(c);
      points[index].y = component(v, c);
      m_d->splines[std::size_t(c)]->setPoints(points);
    }
  }

  int ColorCorrection::addControlPoint(float x, float y, int channel, bool withModifiers)
  {
    if (withModifiers)
    {
      const Geomi::Vector3f m = m_d->modifiers(channel);
      // Undoes `display` in reverse order: brightness, then power, then contrast. With gamma 2,
      // contrast 1 and brightness 0.1 a display value of 0.35 becomes 0.25 and then 0.5. This
      // needs a gamma other than 0 and a y not below the brightness.
      y = std::pow(y - m.z, 1.0f / m.x) - (m.y - 1.0f) * (x - 0.5f);
    }
    return m_d->splines[std::size_t(channel)]->insert(x, y);
  }

  void ColorCorrection::removeControlPoint(int index, int channel)
  {
    m_d->splines[std::size_t(channel)]->removeControlPoint(index);
  }

  int ColorCorrection::nearestControlPoint(float x, int channel, bool withModifiers, Geomi::Vector2f& point) const
  {
    // The search can run on the raw curve because the modifiers never move a point's x. Only the y
    // of a found point is converted; a negative index means there is nothing to convert.
    const int index = m_d->splines[std::size_t(channel)]->nearestControlPoint(x, point);
    if (index >= 0 && withModifiers)
      point.y = m_d->displayValue(point.y, point.x, channel);
    return index;
  }

  void ColorCorrection::changeUniform(int channel, float delta)
  {
    m_d->splines[std::size_t(channel)]->changeUniform(delta);
  }

  // Scales the raw curve points, not the display values, so gamma, contrast and brightness still
  // apply on top. With factor 1.5 a y of 0.8 becomes 1.2, or 1 when clamped.
  void ColorCorrection::multiplyRGBValues(float factor, bool clamp)
  {
    for (auto& spline : m_d->splines)
    {
      Points points = spline->points();
      for (Geomi::Vector2f& p : points)
      {
        p.y *= factor;
        if (clamp)
          p.y = std::clamp(p.y, 0.0f, 1.0f);
      }
      spline->setPoints(points);
    }
  }

  void ColorCorrection::setIdentity() { setIdentity({0.0f, 1.0f}); }

  // Old points are cleared first, so the curves hold only the given positions, and an empty list
  // inserts none. The modifiers are reset as well, otherwise the display value would still differ
  // from x.
  void ColorCorrection::setIdentity(const std::vector<float>& xs)
  {
    for (auto& spline : m_d->splines)
    {
      spline->clear();
      for (float x : xs)
        spline->insert(x, x);
    }
    setGamma(Geomi::Vector3f(1.0f, 1.0f, 1.0f));
    setContrast(Geomi::Vector3f(1.0f, 1.0f, 1.0f));
    setBrightness(Geomi::Vector3f(0.0f, 0.0f, 0.0f));
  }

  bool ColorCorrection::isIdentity() const { return m_d->identity; }

  // Clamping comes last, so a curve value outside [0, 1] can still be brought back into range by
  // the modifiers. Without `clamp` the result may be out of range or not a number.
  float ColorCorrection::value(float x, int channel, bool clamp, bool withModifiers) const
  {
    float v = m_d->splines[std::size_t(channel)]->value(x);
    if (withModifiers)
      v = m_d->displayValue(v, x, channel);
    return clamp ? clamp01(v) : v;
  }

  Geomi::Vector3f ColorCorrection::value(float x) const { return valueRGB(x, true, true); }

  Geomi::Vector3f ColorCorrection::valueRGB(float x, bool clamp, bool withModifiers) const
  {
    return Geomi::Vector3f(value(x, 0, clamp, withModifiers), value(x, 1, clamp, withModifiers),
                           value(x, 2, clamp, withModifiers));
  }

  void ColorCorrection::fill(std::vector<Geomi::Vector3T<unsigned char>>& table) const
  {
    const std::size_t n = table.size();
    for (std::size_t i = 0; i < n; ++i)
    {
      // Dividing by n rather than n - 1 means x never reaches 1. In an identity table of 256
      // entries, entry 128 gets 127.5 + 0.5 = 128 and the last one, at x = 255/256, gets 254.
      const float x = float(i) / float(n);
      unsigned char bytes[3];
      for (int c = 0; c < 3; ++c)
      {
        // Clamped first, so the conversion only ever sees 0 ... 255.5.
        bytes[c] = static_cast<unsigned char>(int(255.0f * value(x, c, true, true) + 0.5f));
      }
      table[i] = Geomi::Vector3T<unsigned char>(bytes[0], bytes[1], bytes[2]);
    }
  }

  const RGBCube& ColorCorrection::asRGBCube() const
  {
    if (m_d->cubeStale)
    {
      // `fromColorSplines` reads this correction back through its public methods. The flag is
      // cleared only after the build, and a reference handed out earlier shows the new contents
      // after a rebuild.
      m_d->cube.fromColorSplines(*this);
      m_d->cubeStale = false;
    }
    return m_d->cube;
  }

  // The layout is gamma, contrast, brightness, then for each curve a 32-bit count and the raw
  // points. A curve of two points takes 4 + 16 = 20 bytes. `decode` reads the same order, so both
  // must change together; the identity flag is not stored.
  void ColorCorrection::encode(Torvik::BinaryData& data) const
  {
    data.writeVector3Float32(m_d->gamma.value());
    data.writeVector3Float32(m_d->contrast.value());
    data.writeVector3Float32(m_d->brightness.value());
    for (const auto& spline : m_d->splines)
    {
      const Points& points = spline->points();
      data.writeInt32(int32_t(points.size()));
      data.writeBlob(points.data(), int(points.size() * sizeof(Geomi::Vector2f)));
    }
  }

  bool ColorCorrection::decode(Torvik::BinaryData& data)
  {
    static_assert(sizeof(Geomi::Vector2f) == 8, "a point is stored as two 32-bit floats");
    const Geomi::Vector3f gamma = data.readVector3Float32();
    const Geomi::Vector3f contrast = data.readVector3Float32();
    const Geomi::Vector3f brightness = data.readVector3Float32();
    // Everything is read into locals first, which is what lets a failure in the third curve leave
    // the first two untouched.
    std::array<Points, 3> lists;
    for (Points& points : lists)
    {
      bool ok = false;
      const int32_t count = data.readInt32(&ok);
      // The count comes from outside: it must fit the bytes that are left
      // before anything is sized by it.
      const int64_t left = int64_t(data.total()) - int64_t(data.pos());
      // The product is formed in 64 bits because 268435456 * 8 already exceeds a 32-bit int. A
      // count of 3 needs 24 bytes and is refused when only 20 are left.
      if (!ok || count < 0 || int64_t(count) * 8 > left)
      {
        Torvik::Trace::warning("ColorCorrection::decode # read error");
        return false;
      }
      points.resize(std::size_t(count));
      if (!data.readBlob(points.data(), count * 8))
      {
        Torvik::Trace::warning("ColorCorrection::decode # read error");
        return false;
      }
    }
    for (std::size_t c = 0; c < 3; ++c)
      m_d->splines[c]->setPoints(lists[c]);
    setGamma(gamma);
    setContrast(contrast);
    setBrightness(brightness);
    return true;
  }

  bool ColorCorrection::deserialize(const Attrix::ArchiveElement& element)
  {
    const bool ok = Attrix::Node::deserialize(element);
    // The end points are added before the identity test, so that it judges the completed curves.
    for (auto& spline : m_d->splines)
      spline->fixEdges();
    // The flag speaks for the curves alone; the modifiers are not part of the test and keep the
    // values just read.
    m_d->identity =
      std::all_of(m_d->splines.begin(), m_d->splines.end(), [](const auto& spline) { return spline->isIdentity(); });
    if (m_d->identity)
    {
      for (auto& spline : m_d->splines)
      {
        spline->clear();
        spline->insert(0.0f, 0.0f);
        spline->insert(1.0f, 1.0f);
      }
    }
    return ok;
  }

  bool ColorCorrection::readElement(const Attrix::ArchiveElement& element)
  {
    const QByteArray name = element.name().toUtf8();
    if (name == "offsets")
    {
      Attrix::AttributeContainer<std::vector<Geomi::Vector3f>> offsets;
      offsets.deserialize(element);
      const std::vector<Geomi::Vector3f>& list = offsets.value();
      if (list.size() == 256)
      {
        for (auto& spline : m_d->splines)
          spline->clear();
        // Steps of 15 hit both ends of the table, giving 18 points from k = 0 to k = 255. Each
        // offset is added to the identity: -0.1 at k = 255 becomes the point (1, 0.9).
        for (int k = 0; k <= 255; k += 15)
        {
          const float x = float(k) / 255.0f;
          for (int c = 0; c < 3; ++c)
            m_d->splines[std::size_t(c)]->insert(x, x + component(list[std::size_t(k)], c));
        }
      }
      for (auto& spline : m_d->splines)
        spline->fixEdges();
      // The element counts as handled even when its list does not have 256 entries; the curves
      // then only get their end points.
      return true;
    }
    const char* const oldNames[3] = {"red", "green", "blue"};
    for (int c = 0; c < 3; ++c)
    {
      if (name == oldNames[c])
        return m_d->splines[std::size_t(c)]->deserialize(element.get().toUtf8());
    }
    // Tells the caller that the element is none of the older forms.
    return false;
  }
}

// Glimra/render/RGBCube.cpp - the table, its validation, upsampling and the texture build.
#include <Glimra/render/RGBCube.hpp>

#include <Glimra/image/PixelFormat.hpp>
#include <Glimra/render/ColorCorrection.hpp>
#include <Glimra/render/Texture.hpp>

#include <Attrix/AttributeContainer.hpp>
#include <Attrix/AttributeT.hpp>

#include <Torvik/log/Trace.hpp>

#include <cmath>
#include <cstdint>

namespace Glimra
{
  namespace
  {
    /// d^3 + d - 1 in 64 bits, so that no division overflows it.
    int64_t entriesFor(int64_t d) { return d * (d * d + 1) - 1; }

    bool tableFits(std::size_t entries, int d)
    {
      // The range test comes first, so the entry count is only computed for 2 to 256. Division 2
      // needs 8 + 1 = 9 entries, division 3 needs 27 + 2 = 29.
      return d >= 2 && d <= RGBCube::MaxDivision && int64_t(entries) == entriesFor(d);
    }

    // An edge of 1 would make the texel step 1 / (n - 1) divide by zero. The upper limit bounds
    // the texel buffer at 256^3 * 3 = 50331648 bytes.
    bool usableDimension(int n) { return n >= 2 && n <= 256; }

    /// Per axis: the lower and upper grid index and the upper weight.
    struct Axis
    {
      int i0 = 0;
      int i1 = 0;
      float t = 0.0f;
    };

    // Maps an input to its grid cell. With d = 3 and x = 0.75, f is 1.5, which gives i0 = 1, i1 =
    // 2 and t = 0.5.
    Axis axisOf(int d, float x)
    {
      const float f = float(d - 1) * x;
      // Not-a-number and negative inputs take the first grid point.
      if (!(f >= 0.0f))
        return Axis{};
      // Inputs of 1 or more take the last grid point. Both indices name it, so the upper corner
      // does not read past the grid.
      if (f >= float(d - 1))
        return Axis{d - 1, d - 1, 0.0f};
      const int i0 = int(f);
      if (i0 >= d - 1)
        return Axis{d - 1, d - 1, 0.0f};
      return Axis{i0, i0 + 1, f - float(i0)};
    }
  }

  class RGBCube::D
  {
  public:
    explicit D(RGBCube* host)
      : table(host, "rgb-table"), division(host, "division", 0), dimension(host, "dimension", 32), host(host)
    {
    }

    // No listener watches the table, so the methods that write to it raise changeCount themselves.
    Attrix::AttributeContainer<std::vector<Geomi::Vector4f>> table;
    Attrix::AttributeT<int> division;
    Attrix::AttributeT<int> dimension;
    int changeCount = 0;
    /// The lookup texture; it borrows `texels`.
    mutable Texture texture;
    /// Three bytes per texel, kept between builds.
    mutable std::vector<unsigned char> texels;
    RGBCube* host;
  };

  RGBCube::RGBCube(Attrix::Node* host, const QByteArray& name)
    : Attrix::Node(host, name), m_d(std::make_unique<D>(this))
  {
    // Clamping keeps sampling at one face of the cube from blending in colours of the opposite
    // face.
    m_d->texture.setWrap(Texture::WRAP_CLAMP, Texture::WRAP_CLAMP, Texture::WRAP_CLAMP);
    // Starting from the texture's own generation makes a new cube count as current, so asTexture()
    // builds nothing until something changes. It is read after setWrap so that any step made there
    // is included.
    m_d->changeCount = m_d->texture.generation();
    // These listeners are why setDimension needs no increment of its own. Extra increments do no
    // harm, since asTexture() only tests whether the count differs from the texture's generation.
    m_d->division.addListener([this]() { ++m_d->changeCount; }, Attrix::Attribute::CHANGE_ROLE);
    m_d->dimension.addListener([this]() { ++m_d->changeCount; }, Attrix::Attribute::CHANGE_ROLE);
  }

  RGBCube::~RGBCube() = default;

  bool RGBCube::deserialize(const Attrix::ArchiveElement& element)
  {
    // Copies are taken before the base call, because that call may overwrite the attributes before
    // the values can be checked together.
    const std::vector<Geomi::Vector4f> oldTable = m_d->table.value();
    const int oldDivision = m_d->division.value();
    const int oldDimension = m_d->dimension.value();
    const bool ok = Attrix::Node::deserialize(element);
    const std::size_t entries = m_d->table.value().size();
    const int d = m_d->division.value();
    const int n = m_d->dimension.value();
    // An empty table is a cube left undefined on purpose.
    const bool valid = (entries == 0 || tableFits(entries, d)) && usableDimension(n);
    // The values are checked before `ok` is looked at, so a failed restore that left a mismatch is
    // rolled back too. For example, 27 entries with division 3 are refused, as 29 are needed.
    if (!valid)
    {
      Torvik::Trace::warning("RGBCube::deserialize # Refused a table of %d entries for division %d and dimension %d",
                             int(entries), d, n);
      m_d->table.setValue(oldTable);
      m_d->division.setValue(oldDivision, Attrix::Attribute::USER);
      m_d->dimension.setValue(oldDimension, Attrix::Attribute::USER);
      // The table may have been replaced and put back, so the count moves even if division and
      // dimension end as they were.
      ++m_d->changeCount;
      return false;
    }
    if (ok)
      ++m_d->changeCount;
    return ok;
  }

  int RGBCube::division() const { return m_d->division.value(); }
  int RGBCube::dimension() const { return m_d->dimension.value(); }

  void RGBCube::setDimension(int dimension)
  {
    if (!usableDimension(dimension))
    {
      Torvik::Trace::warning("RGBCube::setDimension # Refused dimension %d", dimension);
      return;
    }
    m_d->dimension.setValue(dimension, Attrix::Attribute::USER);
  }

  std::size_t RGBCube::rgbCount() const { return m_d->table.value().size(); }

  bool RGBCube::isDefined() const
  {
    return tableFits(m_d->table.value().size(), m_d->division.value()) && usableDimension(m_d->dimension.value());
  }

  int RGBCube::changeCount() const { return m_d->changeCount; }

  void RGBCube::setDivision(int d)
  {
    // Division 1 is accepted here and gives a single entry, but isDefined() asks for at least 2,
    // so such a cube is not built into a texture.
    if (d < 1 || d > MaxDivision)
    {
      Torvik::Trace::warning("RGBCube::setDivision # Refused division %d", d);
      return;
    }
    // The table is resized before the division is set, so listeners on the division find a table
    // that already fits. Entries keep their index but not their colour position: index 2 is grid
    // point (0, 1, 0) at division 2 and (2, 0, 0) at division 3. Callers therefore refill the
    // table after a change of division.
    m_d->table.value().resize(std::size_t(entriesFor(d)), Geomi::Vector4f(0.0f, 0.0f, 0.0f, 0.0f));
    m_d->division.setValue(d, Attrix::Attribute::USER);
    ++m_d->changeCount;
  }

  Geomi::Vector3f RGBCube::getRGB(int r, int g, int b) const
  {
    const int d = m_d->division.value();
    // Red varies fastest: at division 3, (2, 1, 0) is entry 2 + 3 * 1 = 5. Only the final index is
    // checked, so r = 3 there reads (0, 1, 0) without an error.
    return getIndex(std::size_t(r + d * (g + d * b)));
  }

  Geomi::Vector3f RGBCube::getIndex(std::size_t i) const
  {
    // at() throws std::out_of_range for an index past the table; the setters for single entries do
    // the same.
    const Geomi::Vector4f& e = m_d->table.value().at(i);
    return Geomi::Vector3f(e.x, e.y, e.z);
  }

  void RGBCube::setRGB(int r, int g, int b, Geomi::Vector3f v)
  {
    const int d = m_d->division.value();
    setIndex(std::size_t(r + d * (g + d * b)), v);
  }

  void RGBCube::setIndex(std::size_t i, Geomi::Vector3f v)
  {
    // Writing a colour resets the entry's error to -1, so setError has to come after setIndex or
    // setRGB for the same entry.
    m_d->table.value().at(i) = Geomi::Vector4f(v.x, v.y, v.z, -1.0f);
    ++m_d->changeCount;
  }

  void RGBCube::setError(std::size_t i, float e)
  {
    m_d->table.value().at(i).w = e;
    ++m_d->changeCount;
  }

  void RGBCube::setAll(Geomi::Vector3f v)
  {
    for (Geomi::Vector4f& e : m_d->table.value())
      e = Geomi::Vector4f(v.x, v.y, v.z, 0.0f);
    ++m_d->changeCount;
  }

  Geomi::Vector3f RGBCube::white() const
  {
    const std::vector<Geomi::Vector4f>& table = m_d->table.value();
    if (table.empty())
      return Geomi::Vector3f(0.0f, 0.0f, 0.0f);
    const int64_t d = m_d->division.value();
    // The last grid entry comes just before the grey samples: index 26 of 29 at division 3.
    return getIndex(std::size_t(d * d * d - 1));
  }

  // Searches the grey samples as well, so the result can be d^3 or more and is then no grid point.
  int RGBCube::findClosestRGBIndex(Geomi::Vector3f v) const
  {
    const std::vector<Geomi::Vector4f>& table = m_d->table.value();
    int best = -1;
    // Acts as a search radius: entries 1000 or further away, or at a distance that is not a
    // number, do not match, so -1 is possible for a filled table too.
    float bestDistance = 1000.0f;
    for (std::size_t i = 0; i < table.size(); ++i)
    {
      const float dx = table[i].x - v.x;
      const float dy = table[i].y - v.y;
      const float dz = table[i].z - v.z;
      const float distance = std::sqrt(dx * dx + dy * dy + dz * dz);
      if (distance < bestDistance)
      {
        bestDistance = distance;
        best = int(i);
      }
    }
    return best;
  }

  const std::vector<Geomi::Vector4f>& RGBCube::table() const { return m_d->table.value(); }

  void RGBCube::createDefault(int d)
  {
    // Division 1 has no step between grid points; 1 / (d - 1) would divide by zero.
    if (d < 2)
    {
      Torvik::Trace::warning("RGBCube::createDefault # Refused division %d", d);
      return;
    }
    setDivision(d);
    const float s = 1.0f / float(d - 1);
    for (int b = 0; b < d; ++b)
    {
      for (int g = 0; g < d; ++g)
      {
        for (int r = 0; r < d; ++r)
          setRGB(r, g, b, Geomi::Vector3f(float(r) * s, float(g) * s, float(b) * s));
      }
    }
    const std::size_t grid = std::size_t(d) * std::size_t(d) * std::size_t(d);
    // The grey samples follow the grid. At division 3, s is 0.5 and entries 27 and 28 become 0.25
    // and 0.75.
    for (int i = 0; i < d - 1; ++i)
    {
      const float grey = (float(i) + 0.5f) * s;
      setIndex(grid + std::size_t(i), Geomi::Vector3f(grey, grey, grey));
    }
  }

  void RGBCube::fromColorSplines(const ColorCorrection& correction)
  {
    setDivision(3);
    for (int b = 0; b < 3; ++b)
    {
      for (int g = 0; g < 3; ++g)
      {
        for (int r = 0; r < 3; ++r)
        {
          // Grid indices 0, 1 and 2 stand for inputs 0, 0.5 and 1. Each output channel depends on
          // its own input channel only.
          setRGB(r, g, b,
                 Geomi::Vector3f(correction.value(0.5f * float(r), 0, true, true),
                                 correction.value(0.5f * float(g), 1, true, true),
                                 correction.value(0.5f * float(b), 2, true, true)));
        }
      }
    }
    // Entries 27 and 28 are the two grey samples of division 3, at the midpoints 0.25 and 0.75.
    setIndex(27, correction.valueRGB(0.25f, true, true));
    setIndex(28, correction.valueRGB(0.75f, true, true));
  }

  // Needs at least d^3 entries; the size is not checked. With d = 2, input (0.5, 0, 0) gives half
  // of entry 0 plus half of entry 1.
  Geomi::Vector3f RGBCube::lookup(const std::vector<Geomi::Vector4f>& table, int d, Geomi::Vector3f input)
  {
    const Axis ar = axisOf(d, input.x);
    const Axis ag = axisOf(d, input.y);
    const Axis ab = axisOf(d, input.z);
    float sum[3] = {0.0f, 0.0f, 0.0f};
    float weights = 0.0f;
    for (int corner = 0; corner < 8; ++corner)
    {
      // The three low bits of `corner` choose the lower or upper grid point on red, green and
      // blue, which covers the cell's eight corners.
      const bool upperR = corner & 1;
      const bool upperG = corner & 2;
      const bool upperB = corner & 4;
      const float w = (upperR ? ar.t : 1.0f - ar.t) * (upperG ? ag.t : 1.0f - ag.t) * (upperB ? ab.t : 1.0f - ab.t);
      const int r = upperR ? ar.i1 : ar.i0;
      const int g = upperG ? ag.i1 : ag.i0;
      const int b = upperB ? ab.i1 : ab.i0;
      // Corners of weight 0 are read too, so axisOf has to return valid indices even where t is 0.
      const Geomi::Vector4f& e =
        table[std::size_t(r) + std::size_t(d) * (std::size_t(g) + std::size_t(d) * std::size_t(b))];
      sum[0] += w * e.x;
      sum[1] += w * e.y;
      sum[2] += w * e.z;
      weights += w;
    }
    // The weights add up to 1 apart from rounding; the division removes that rest.
    return Geomi::Vector3f(sum[0] / weights, sum[1] / weights, sum[2] / weights);
  }

  std::vector<Geomi::Vector4f> RGBCube::upsample(const std::vector<Geomi::Vector4f>& table, int d)
  {
    const int up = 2 * d - 1;
    // The last up - 1 entries keep this filler. That is harmless for lookup(), which reads grid
    // entries only.
    std::vector<Geomi::Vector4f> result(std::size_t(entriesFor(up)), Geomi::Vector4f(-1.0f, -1.0f, -1.0f, 0.0f));
    const float s = 1.0f / float(up - 1);
    std::size_t index = 0;
    for (int j = 0; j < up; ++j)
    {
      for (int k = 0; k < up; ++k)
      {
        for (int l = 0; l < up; ++l, ++index)
        {
          // Even indices fall on old grid points and odd ones halfway between: with d = 3, up is 5
          // and l = 2 gives input 0.5, the old grid point 1.
          const Geomi::Vector3f v = lookup(table, d, Geomi::Vector3f(float(l) * s, float(k) * s, float(j) * s));
          result[index] = Geomi::Vector4f(v.x, v.y, v.z, -1.0f);
        }
      }
    }
    const std::size_t grid = std::size_t(d) * std::size_t(d) * std::size_t(d);
    for (int i = 0; i < d - 1; ++i)
    {
      // Grey sample i lies at (i + 0.5) / (d - 1), which is index 2i + 1 on the finer grid. For d
      // = 2, table entry 8 goes to (1, 1, 1), entry 1 + 3 * (1 + 3) = 13. This runs after the grid
      // loop, which would otherwise overwrite it with interpolated values.
      const std::size_t p = std::size_t(2 * i + 1);
      const Geomi::Vector4f& grey = table[grid + std::size_t(i)];
      result[p + std::size_t(up) * (p + std::size_t(up) * p)] = Geomi::Vector4f(grey.x, grey.y, grey.z, -1.0f);
    }
    return result;
  }

  unsigned char RGBCube::texelByte(float value)
  {
    // An input of 0.5 gives 128.25 and so byte 128; 1.0 gives 256 and is capped below.
    const float scaled = 255.5f * value + 0.5f;
    // The comparisons also send a value that is not a number to 0, before any
    // conversion to an integer could see it.
    if (!(scaled >= 1.0f))
      return 0;
    // The cap comes before the cast because converting a float beyond the range of int, such as
    // infinity, is undefined behaviour.
    if (scaled >= 255.0f)
      return 255;
    return static_cast<unsigned char>(int(scaled));
  }

  const Texture& RGBCube::asTexture() const
  {
    // An undefined cube keeps its earlier texture and generation. The counts still differ, so the
    // warning repeats on each call and the texture is built once the cube becomes valid.
    if (m_d->changeCount != m_d->texture.generation() && !isDefined())
    {
      Torvik::Trace::warning("RGBCube # The table of %d entries does not fit division %d; the cube is undefined",
                             int(rgbCount()), division());
    }
    else if (m_d->changeCount != m_d->texture.generation())
    {
      Torvik::Trace::trace("Glimra", Torvik::Trace::DEBUG, "RGBCube # Updating texture");
      int d = m_d->division.value();
      // Declared outside the branch because `source` may point to it until the texels are filled.
      std::vector<Geomi::Vector4f> upsampled;
      const std::vector<Geomi::Vector4f>* source = &m_d->table.value();
      // A table with grey samples is larger than its grid, as 29 is more than 27 at division 3.
      // lookup() ignores those samples, so they are first moved into a finer grid.
      if (int64_t(source->size()) > int64_t(d) * d * d)
      {
        Torvik::Trace::trace("Glimra", Torvik::Trace::DEBUG, "RGBCube::updateTexture # Upsampling");
        upsampled = upsample(*source, d);
        source = &upsampled;
        d = 2 * d - 1;
      }
      const int n = m_d->dimension.value();
      // Resizing can move the buffer the texture borrows, so setData below must hand over the new
      // address before the texture is used again. Dimension 32 needs 98304 bytes.
      m_d->texels.resize(std::size_t(n) * std::size_t(n) * std::size_t(n) * 3);
      Torvik::Trace::trace("Glimra", Torvik::Trace::DEBUG, "RGBCube::fill3DTexture # %d %d %f", d, int(source->size()),
                           double((*source)[7].x));
      const float s = 1.0f / float(n - 1);
      unsigned char* out = m_d->texels.data();
      for (int i = 0; i < n; ++i)
      {
        for (int j = 0; j < n; ++j)
        {
          for (int k = 0; k < n; ++k)
          {
            // The innermost loop drives red, so red runs along the texture's width, green along
            // its height and blue along its depth.
            const Geomi::Vector3f v = lookup(*source, d, Geomi::Vector3f(float(k) * s, float(j) * s, float(i) * s));
            *out++ = texelByte(v.x);
            *out++ = texelByte(v.y);
            *out++ = texelByte(v.z);
          }
        }
      }
      m_d->texture.setData(unsigned(n), unsigned(n), unsigned(n), PixelFormat::rgbUByte(false), m_d->texels.data());
      // Set after setData, so that the generation equals changeCount whatever setData does to it.
      // The next call then skips the build.
      m_d->texture.setGeneration(m_d->changeCount);
    }
    // Catches a cube that has not been built yet. One that became undefined after a build still
    // has its old texels and can pass this test.
    if (!m_d->texture.isValid() || !m_d->texture.data())
    {
      Torvik::Trace::warning(
        "RGBCube # Texture is not valid! The color correction configuration might be broken or missing.");
    }
    return m_d->texture;
  }
}

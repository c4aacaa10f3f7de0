// RGB cube: table sizes and refused divisions, entry writes, the identity
// texture, upsampling of the grey samples, lazy rebuilds, restored tables
// that do not fit, and a correction's texels against a trilinear reference.
#include <Glimra/image/PixelFormat.hpp>
#include <Glimra/render/ColorCorrection.hpp>
#include <Glimra/render/RGBCube.hpp>
#include <Glimra/render/Texture.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace
{
  const QString UpdatingText = QStringLiteral("RGBCube # Updating texture");

  const unsigned char* texels(const Glimra::Texture& texture)
  {
    return static_cast<const unsigned char*>(texture.data().get());
  }

  // A new cube is undefined and empty.
  TEST(RGBCube, NewCubeIsUndefined)
  {
    const Glimra::RGBCube cube(nullptr, "cube");
    EXPECT_FALSE(cube.isDefined());
    EXPECT_EQ(cube.rgbCount(), 0u);
    EXPECT_EQ(cube.division(), 0);
    EXPECT_EQ(cube.dimension(), 32);
    EXPECT_EQ(cube.white(), Geomi::Vector3f(0, 0, 0));
    EXPECT_EQ(cube.findClosestRGBIndex(Geomi::Vector3f(0, 0, 0)), -1);
  }

  // setDivision sizes the table d^3 + d - 1 and keeps existing entries;
  // divisions below 1 or above the largest are refused with a warning.
  TEST(RGBCube, SetDivisionRows)
  {
    struct Row
    {
      int division;
      size_t entries;
      bool defined;
    };
    const Row rows[] = {{3, 29, true}, {2, 9, true}, {1, 1, false}, {5, 129, true}};
    for (const Row& row : rows)
    {
      Glimra::RGBCube cube(nullptr, "cube");
      cube.setDivision(2);
      cube.setIndex(0, Geomi::Vector3f(0.25f, 0.5f, 0.75f));
      const int changes = cube.changeCount();
      cube.setDivision(row.division);
      EXPECT_EQ(cube.rgbCount(), row.entries) << row.division;
      EXPECT_EQ(cube.division(), row.division);
      EXPECT_EQ(cube.isDefined(), row.defined) << row.division;
      EXPECT_EQ(cube.getIndex(0), Geomi::Vector3f(0.25f, 0.5f, 0.75f)) << row.division;
      if (row.entries > 1)
      {
        EXPECT_EQ(cube.getIndex(row.entries - 1), Geomi::Vector3f(0, 0, 0)) << row.division;
      }
      EXPECT_GT(cube.changeCount(), changes);
    }
    for (int refused : {0, -1, Glimra::RGBCube::MaxDivision + 1})
    {
      TestSupport::LogCapture log;
      Glimra::RGBCube cube(nullptr, "cube");
      cube.setDivision(2);
      const int changes = cube.changeCount();
      cube.setDivision(refused);
      EXPECT_EQ(cube.rgbCount(), 9u) << refused;
      EXPECT_EQ(cube.division(), 2) << refused;
      EXPECT_EQ(cube.changeCount(), changes) << refused;
      EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, QStringLiteral("RGBCube::setDivision # Refused division")))
        << refused;
    }
  }

  // Entry writes: the fourth value, white, the nearest entry and its tie.
  TEST(RGBCube, EntryWrites)
  {
    Glimra::RGBCube cube(nullptr, "cube");
    cube.setDivision(2);
    cube.setAll(Geomi::Vector3f(0.5f, 0.5f, 0.5f));
    EXPECT_EQ(cube.table()[3].w, 0.0f);
    cube.setRGB(1, 1, 1, Geomi::Vector3f(0.9f, 0.8f, 0.7f));
    EXPECT_EQ(cube.table()[7], Geomi::Vector4f(0.9f, 0.8f, 0.7f, -1.0f));
    EXPECT_EQ(cube.white(), Geomi::Vector3f(0.9f, 0.8f, 0.7f));
    EXPECT_EQ(cube.getRGB(1, 1, 1), Geomi::Vector3f(0.9f, 0.8f, 0.7f));
    cube.setError(7, 0.125f);
    EXPECT_EQ(cube.table()[7].w, 0.125f);
    // Entries 0 ... 6 and 8 are all (0.5, 0.5, 0.5): the first one wins.
    EXPECT_EQ(cube.findClosestRGBIndex(Geomi::Vector3f(0.4f, 0.5f, 0.5f)), 0);
    EXPECT_EQ(cube.findClosestRGBIndex(Geomi::Vector3f(0.9f, 0.8f, 0.6f)), 7);
    cube.setIndex(2, Geomi::Vector3f(0.1f, 0.1f, 0.1f));
    cube.setIndex(5, Geomi::Vector3f(0.3f, 0.3f, 0.3f));
    EXPECT_EQ(cube.findClosestRGBIndex(Geomi::Vector3f(0.2f, 0.2f, 0.2f)), 2);
  }

  // createDefault(2): grid and grey entries, and a 32^3 texture whose red,
  // green and blue bytes of texel (k, j, i) are truncate(255.5 t / 31 + 0.5).
  TEST(RGBCube, DefaultTexture)
  {
    TestSupport::LogCapture log;
    Glimra::RGBCube cube(nullptr, "cube");
    cube.createDefault(2);
    ASSERT_EQ(cube.rgbCount(), 9u);
    EXPECT_EQ(cube.table()[1], Geomi::Vector4f(1, 0, 0, -1));
    EXPECT_EQ(cube.table()[8], Geomi::Vector4f(0.5f, 0.5f, 0.5f, -1));
    const Glimra::Texture& texture = cube.asTexture();
    EXPECT_EQ(texture.dimensions(), 3u);
    EXPECT_EQ(texture.width(), 32u);
    EXPECT_EQ(texture.depth(), 32u);
    EXPECT_EQ(texture.dataFormat(), Glimra::PixelFormat::rgbUByte(false));
    EXPECT_EQ(texture.generation(), cube.changeCount());
    Glimra::Texture::Wrap s, t, r;
    texture.getWrap(s, t, r);
    EXPECT_EQ(s, Glimra::Texture::WRAP_CLAMP);
    EXPECT_EQ(r, Glimra::Texture::WRAP_CLAMP);
    const unsigned char* bytes = texels(texture);
    ASSERT_NE(bytes, nullptr);
    auto expected = [](int k) { return std::min(255, int(255.5 * k / 31.0 + 0.5)); };
    int mismatches = 0;
    for (int i = 0; i < 32; ++i)
    {
      for (int j = 0; j < 32; ++j)
      {
        for (int k = 0; k < 32; ++k)
        {
          const unsigned char* texel = bytes + 3 * (k + 32 * (j + 32 * i));
          mismatches += texel[0] != expected(k) || texel[1] != expected(j) || texel[2] != expected(i);
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_TRUE(log.contains(Torvik::Trace::DEBUG, QStringLiteral("RGBCube::updateTexture # Upsampling")));
    EXPECT_TRUE(log.contains(Torvik::Trace::DEBUG, QStringLiteral("RGBCube::fill3DTexture # 3 29 0.500000")))
      << log.texts().join(QLatin1Char(10)).toStdString();
  }

  // Upsampling division 3 to 5 puts the grey samples at (1, 1, 1) and (3, 3, 3).
  TEST(RGBCube, UpsamplingCarriesGreySamples)
  {
    Glimra::RGBCube cube(nullptr, "cube");
    cube.createDefault(3);
    cube.setIndex(27, Geomi::Vector3f(0.2f, 0.21f, 0.22f));
    cube.setIndex(28, Geomi::Vector3f(0.8f, 0.81f, 0.82f));
    const std::vector<Geomi::Vector4f> up = Glimra::RGBCube::upsample(cube.table(), 3);
    ASSERT_EQ(up.size(), 129u);
    auto at = [&up](int l, int k, int j) { return up[size_t(l + 5 * (k + 5 * j))]; };
    EXPECT_EQ(at(1, 1, 1), Geomi::Vector4f(0.2f, 0.21f, 0.22f, -1));
    EXPECT_EQ(at(3, 3, 3), Geomi::Vector4f(0.8f, 0.81f, 0.82f, -1));
    EXPECT_EQ(at(2, 2, 2), Geomi::Vector4f(0.5f, 0.5f, 0.5f, -1));
    EXPECT_EQ(at(1, 0, 0), Geomi::Vector4f(0.25f, 0, 0, -1));
    EXPECT_EQ(at(4, 3, 0), Geomi::Vector4f(1, 0.75f, 0, -1));
    EXPECT_EQ(up[125], Geomi::Vector4f(-1, -1, -1, 0)) << "grey entries of the new table stay unused";
  }

  // One rebuild per change: two reads build once, a new dimension builds
  // again at its size, an entry write builds again.
  TEST(RGBCube, LazyRebuilds)
  {
    TestSupport::LogCapture log;
    Glimra::RGBCube cube(nullptr, "cube");
    cube.createDefault(2);
    cube.asTexture();
    cube.asTexture();
    EXPECT_EQ(log.texts(Torvik::Trace::DEBUG).count(UpdatingText), 1);
    cube.setDimension(16);
    EXPECT_EQ(cube.asTexture().width(), 16u);
    EXPECT_EQ(cube.asTexture().depth(), 16u);
    EXPECT_EQ(log.texts(Torvik::Trace::DEBUG).count(UpdatingText), 2);
    cube.setRGB(0, 0, 0, Geomi::Vector3f(0.5f, 0, 0));
    EXPECT_EQ(texels(cube.asTexture())[0], 128);
    EXPECT_EQ(log.texts(Torvik::Trace::DEBUG).count(UpdatingText), 3);
    EXPECT_FALSE(log.contains(Torvik::Trace::WARNING, QStringLiteral("Texture is not valid")));
  }

  // An undefined cube (nothing, or a division of 1) builds nothing: the
  // warning, and the texture stays without data instead of a bad access.
  TEST(RGBCube, UndefinedCubeBuildsNothing)
  {
    for (int division : {0, 1})
    {
      TestSupport::LogCapture log;
      Glimra::RGBCube cube(nullptr, "cube");
      if (division)
        cube.setDivision(division);
      const Glimra::Texture& texture = cube.asTexture();
      EXPECT_EQ(texture.data(), nullptr) << division;
      EXPECT_FALSE(log.texts(Torvik::Trace::DEBUG).contains(UpdatingText)) << division;
      EXPECT_TRUE(log.contains(Torvik::Trace::WARNING,
                               QStringLiteral("RGBCube # Texture is not valid! The color correction configuration "
                                              "might be broken or missing.")))
        << division;
    }
  }

  QByteArray cubeXml(int division, int entries, const char* extra = "")
  {
    QByteArray xml = "<cube><rgb-table>";
    for (int i = 0; i < entries; ++i)
      xml += "<Vector4T>0.5 0.5 0.5 -1</Vector4T>";
    xml += "</rgb-table><division>" + QByteArray::number(division) + "</division>" + extra + "</cube>";
    return xml;
  }

  // Restored tables: a fitting one is taken and rebuilds; a short table, a
  // division of 0 or a dimension of 1 is refused and the old cube stays.
  TEST(RGBCube, RestoredTables)
  {
    struct Row
    {
      const char* name;
      QByteArray xml;
      bool accepted;
    };
    const Row rows[] = {
      {"fits", cubeXml(2, 9), true},
      {"short table", cubeXml(3, 28), false},
      {"division 0", cubeXml(0, 9), false},
      {"division 1 with entries", cubeXml(1, 1), false},
      {"dimension 1", cubeXml(2, 9, "<dimension>1</dimension>"), false},
      {"huge dimension", cubeXml(2, 9, "<dimension>100000</dimension>"), false},
    };
    for (const Row& row : rows)
    {
      TestSupport::LogCapture log;
      Glimra::RGBCube cube(nullptr, "cube");
      cube.createDefault(3);
      const int changes = cube.changeCount();
      EXPECT_EQ(cube.loadFromMemoryXML(row.xml), row.accepted) << row.name;
      EXPECT_TRUE(cube.isDefined()) << row.name;
      EXPECT_NE(cube.changeCount(), changes) << row.name << ": the next read rebuilds";
      EXPECT_EQ(cube.division(), row.accepted ? 2 : 3) << row.name;
      EXPECT_EQ(cube.rgbCount(), row.accepted ? 9u : 29u) << row.name;
      EXPECT_EQ(cube.dimension(), 32) << row.name;
      EXPECT_EQ(log.contains(Torvik::Trace::WARNING, QStringLiteral("RGBCube::deserialize # Refused")), !row.accepted)
        << row.name;
      EXPECT_NE(cube.asTexture().data(), nullptr) << row.name;
    }
  }

  // An XML round trip restores the same table.
  TEST(RGBCube, XmlRoundTrip)
  {
    Glimra::RGBCube cube(nullptr, "cube");
    cube.createDefault(3);
    cube.setIndex(4, Geomi::Vector3f(0.1f, 0.2f, 0.3f));
    cube.setError(4, 0.5f);
    QByteArray xml;
    ASSERT_TRUE(cube.saveToMemoryXML(xml));
    Glimra::RGBCube restored(nullptr, "restored");
    ASSERT_TRUE(restored.loadFromMemoryXML(xml));
    EXPECT_EQ(restored.division(), 3);
    EXPECT_EQ(restored.table(), cube.table());
  }

  /// Trilinear interpolation in double over a grid of division d given as a
  /// function of the grid point.
  template <typename Grid>
  std::array<double, 3> trilinear(const Grid& grid, int d, double x, double y, double z)
  {
    std::array<double, 3> sum = {0, 0, 0};
    const double in[3] = {x, y, z};
    int lo[3];
    double t[3];
    for (int a = 0; a < 3; ++a)
    {
      const double f = in[a] * (d - 1);
      lo[a] = std::min(int(f), d - 2);
      t[a] = f - lo[a];
    }
    for (int corner = 0; corner < 8; ++corner)
    {
      double w = 1;
      int p[3];
      for (int a = 0; a < 3; ++a)
      {
        const bool upper = corner >> a & 1;
        w *= upper ? t[a] : 1 - t[a];
        p[a] = lo[a] + (upper ? 1 : 0);
      }
      const std::array<double, 3> v = grid(p[0], p[1], p[2]);
      for (int c = 0; c < 3; ++c)
        sum[c] += w * v[c];
    }
    return sum;
  }

  // The texels of a correction's cube against an independent reference: the
  // 3-grid of display values plus grey samples, refined to division 5 in
  // double, sampled at every texel.
  TEST(RGBCube, CorrectionTexelsMatchTrilinearReference)
  {
    Glimra::ColorCorrection cc(nullptr, "cc");
    cc.setGamma(Geomi::Vector3f(1.8f, 1.0f, 0.7f));
    cc.setBrightness(Geomi::Vector3f(0.0f, 0.05f, -0.02f));
    cc.addControlPoint(0.3f, 0.4f, 0, false);
    cc.addControlPoint(0.6f, 0.5f, 1, false);
    const Glimra::RGBCube& cube = cc.asRGBCube();
    auto display = [&cc](int c, double x) { return double(cc.value(float(x), c, true, true)); };
    auto grid3 = [&](int r, int g, int b) {
      return std::array<double, 3>{display(0, r * 0.5), display(1, g * 0.5), display(2, b * 0.5)};
    };
    auto grid5 = [&](int l, int k, int j) {
      if (l == k && k == j && (l == 1 || l == 3))
      {
        const double x = l == 1 ? 0.25 : 0.75;
        return std::array<double, 3>{display(0, x), display(1, x), display(2, x)};
      }
      return trilinear(grid3, 3, l / 4.0, k / 4.0, j / 4.0);
    };
    const unsigned char* bytes = texels(cube.asTexture());
    ASSERT_NE(bytes, nullptr);
    int worst = 0;
    for (int i = 0; i < 32; ++i)
    {
      for (int j = 0; j < 32; ++j)
      {
        for (int k = 0; k < 32; ++k)
        {
          const std::array<double, 3> v = trilinear(grid5, 5, k / 31.0, j / 31.0, i / 31.0);
          for (int c = 0; c < 3; ++c)
          {
            const int reference = std::clamp(int(255.5 * v[size_t(c)] + 0.5), 0, 255);
            worst = std::max(worst, std::abs(reference - int(bytes[3 * (k + 32 * (j + 32 * i)) + c])));
          }
        }
      }
    }
    // Single against double precision may move a byte across a rounding edge.
    EXPECT_LE(worst, 1);
  }
}

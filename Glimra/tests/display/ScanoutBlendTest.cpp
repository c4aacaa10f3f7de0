/*
 * Runs the scan-out blend operations against a fake NvAPI table and checks which driver calls they
 * make, in which order and with what data. A test edits the plain fields of the fake driver and
 * installs its table as the current one; the functions in that table read the fields at call time,
 * so later edits count without a second install. Initialisation happens on the first operation
 * that needs the driver, not on install. The table holds the driver's address, so it must not stay
 * current after the driver is gone.
 */
#include <Glimra/display/MultiHead.hpp>
#include <Glimra/display/NvApi.hpp>
#include <Glimra/display/ScanoutBlend.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace
{
  namespace N = Glimra::NvApi;
  using Glimra::MultiHead;

  // A driver with displays at desktop positions; every call is recorded.
  struct SbtDriver
  {
    struct Display
    {
      uint32_t displayId;
      int x, y, w, h;
    };
    std::vector<Display> displays;
    // Left empty, enumeration walks the display handles instead; once filled, only the ids listed
    // here are asked for.
    std::vector<std::vector<uint32_t>> grids; // display ids per grid
    N::Status initStatus = N::NVAPI_OK;
    N::Status setStatus = N::NVAPI_OK;
    uint32_t enabled = 1;
    // Tests compare this list as a whole, so order counts. The lookups of error text, output id
    // and display id add no entry.
    std::vector<std::string> calls;
    // What the last intensity call handed over.
    uint32_t width = 0, height = 0, channels = 9;
    std::vector<float> intensity, offsets;

    std::shared_ptr<const N::Table> table()
    {
      auto t = std::make_shared<N::Table>();
      t->NvAPI_Initialize = [this] {
        calls.push_back("Initialize");
        return initStatus;
      };
      t->NvAPI_GetErrorMessage = [](N::Status s, N::ShortString& text) {
        std::snprintf(text, sizeof(text), "message %d", int(s));
        return N::NVAPI_OK;
      };
      // Called twice: a null array asks for the count only, then the caller passes an array of
      // that many entries to fill.
      t->NvAPI_Mosaic_EnumDisplayGrids = [this](N::NV_MOSAIC_GRID_TOPO* g, uint32_t* count) {
        calls.push_back(g ? "Grids" : "GridCount");
        if (!g)
        {
          *count = uint32_t(grids.size());
          return N::NVAPI_OK;
        }
        EXPECT_EQ(*count, grids.size());
        for (size_t i = 0; i < grids.size(); ++i)
        {
          // NvAPI keeps the structure size in the low 16 bits of the version and the structure's
          // version number above them: 0x20728 is version 2 with 0x728 = 1832 bytes. A caller that
          // forgets to set it fails here.
          EXPECT_EQ(g[i].version, 0x20728u);
          g[i].displayCount = uint32_t(grids[i].size());
          for (size_t k = 0; k < grids[i].size(); ++k)
            g[i].displays[k].displayId = grids[i][k];
        }
        return N::NVAPI_OK;
      };
      // The handle is the address of the Display entry and later serves as GPU handle too, so
      // displays must not be resized while a call uses it. An index past the end gives -7, which
      // ends the walk: four displays log Handle0 to Handle4.
      t->NvAPI_EnumNvidiaDisplayHandle = [this](uint32_t i, N::DisplayHandle* h) {
        calls.push_back("Handle" + std::to_string(i));
        if (i >= displays.size())
          return N::Status(-7);
        *h = &displays[i];
        return N::NVAPI_OK;
      };
      t->NvAPI_GetPhysicalGPUsFromDisplay = [this](N::DisplayHandle h, N::PhysicalGpuHandle* gpus, uint32_t* n) {
        calls.push_back("Gpus");
        gpus[0] = h;
        *n = 1;
        return N::NVAPI_OK;
      };
      t->NvAPI_GetAssociatedDisplayOutputId = [](N::DisplayHandle, uint32_t* out) {
        *out = 4;
        return N::NVAPI_OK;
      };
      // The GPU handle still points at the Display, so its id can be read back. The output id must
      // be the 4 given out just before.
      t->NvAPI_SYS_GetDisplayIdFromGpuAndOutputId = [](N::PhysicalGpuHandle gpu, uint32_t out, uint32_t* id) {
        EXPECT_EQ(out, 4u);
        *id = static_cast<Display*>(gpu)->displayId;
        return N::NVAPI_OK;
      };
      t->NvAPI_GPU_GetScanoutConfigurationEx = [this](uint32_t id, N::NV_SCANOUT_INFORMATION* info) {
        calls.push_back("Scanout" + std::to_string(id));
        EXPECT_EQ(info->version, 0x10044u);
        for (const Display& d : displays)
          if (d.displayId == id)
          {
            // The desktop rectangle and the viewport inside it add up.
            info->sourceDesktopRect = {d.x - 10, d.y, d.w + 10, d.h};
            info->sourceViewportRect = {10, 0, d.w, d.h};
            return N::NVAPI_OK;
          }
        return N::Status(-9);
      };
      t->NvAPI_GPU_SetScanoutIntensity = [this](uint32_t id, N::NV_SCANOUT_INTENSITY_DATA* data, int* sticky) {
        EXPECT_EQ(*sticky, 0);
        EXPECT_EQ(data->version, 0x20028u);
        width = data->width;
        height = data->height;
        channels = data->offsetTexChannels;
        // Zero pixels mean a clear, which is how the log tells Clear from Set although both come
        // through this one function.
        const size_t n = size_t(width) * height;
        // Three floats per pixel. A null texture yields an empty range, so nothing is read through
        // it.
        intensity.assign(data->blendingTexture, data->blendingTexture + (data->blendingTexture ? 3 * n : 0));
        offsets.assign(data->offsetTexture, data->offsetTexture + (data->offsetTexture ? n : 0));
        // Logged before the status is returned, so a refused call shows up in the list as well.
        calls.push_back((n ? "Set" : "Clear") + std::to_string(id));
        return setStatus;
      };
      t->NvAPI_GPU_GetScanoutIntensityState = [this](uint32_t id, N::NV_SCANOUT_INTENSITY_STATE_DATA* state) {
        calls.push_back("State" + std::to_string(id));
        EXPECT_EQ(state->version, 0x10008u);
        state->bEnabled = enabled;
        return N::NVAPI_OK;
      };
      return t;
    }
  };

  std::unique_ptr<MultiHead::Area> sbtArea(int x, float rightSeam)
  {
    auto area = std::make_unique<MultiHead::Area>();
    area->setGraphicsGeometry(float(x), 0, 8, 4);
    area->setLocation(Geomi::Vector2T<int>(x, 0));
    area->setSize(Geomi::SizeT<int>(8, 4));
    area->setSeams(Geomi::Vector4T<float>(0, rightSeam, 0, 0));
    return area;
  }

  // A window at (100, 50) with areas at x = 0, 8 and 16; the seams given.
  void sbtLayout(MultiHead& layout, std::vector<float> seams)
  {
    auto w = std::make_unique<MultiHead::Window>();
    w->setLocation(Geomi::Vector2T<int>(100, 50));
    // Window and area positions add up to 100 + 8 * i, that is 100, 108 and 116: the left edges of
    // displays 11, 12 and 13 in the fixture.
    for (size_t i = 0; i < seams.size(); ++i)
      w->addArea(sbtArea(int(8 * i), seams[i]));
    layout.addWindow(std::move(w));
  }

  // The entry and offset counts are independent of w * h, so that maps of the wrong size can be
  // built. Entry i holds (0.1 * i, 0.2, 0.3), which makes its place in the output recognisable.
  Glimra::SeamBlend::AreaMaps sbtMaps(int w, int h, size_t entries, size_t offsets)
  {
    Glimra::SeamBlend::AreaMaps maps;
    maps.width = w;
    maps.height = h;
    for (size_t i = 0; i < entries; ++i)
      maps.intensity.emplace_back(0.1f * float(i), 0.2f, 0.3f);
    maps.offsets.assign(offsets, 0.05f);
    return maps;
  }

  class ScanoutBlendTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      // Display 14 lies away from the areas of sbtLayout: it is enumerated but must not be
      // written.
      driver.displays = {{11, 100, 50, 8, 4}, {12, 108, 50, 8, 4}, {13, 116, 50, 8, 4}, {14, 900, 0, 8, 4}};
    }
    void TearDown() override { N::setCurrent(nullptr); }
    void install() { N::setCurrent(driver.table()); }
    SbtDriver driver;
  };

  using Calls = std::vector<std::string>;
} // namespace

TEST_F(ScanoutBlendTest, WithoutTheDriverEveryOperationReportsInitialisation)
{
  N::setCurrent(nullptr);
  // With no table there is no NvAPI_GetErrorMessage to ask, so this text cannot come from the
  // driver.
  const QString expected = "NvAPI_Initialize failed: NVAPI library not found on this system (-2)";
  EXPECT_EQ(Glimra::ScanoutBlend::enumerateOutputs().error(), expected);
  EXPECT_EQ(Glimra::ScanoutBlend::pushIntensity(1, sbtMaps(1, 1, 1, 0)).error(), expected);
  EXPECT_EQ(Glimra::ScanoutBlend::clearIntensity(1).error(), expected);
  EXPECT_EQ(Glimra::ScanoutBlend::intensityState(1).error(), expected);
  MultiHead layout;
  // The non-zero seam matters: a layout without seams can finish with a count of 0 before it needs
  // the driver.
  sbtLayout(layout, {0, 2});
  EXPECT_EQ(Glimra::ScanoutBlend::applyConfiguration(layout).error(), expected);
}

TEST_F(ScanoutBlendTest, FailedInitialisationIsAskedOnceAndStopsEveryCall)
{
  driver.initStatus = -3;
  install();
  EXPECT_EQ(Glimra::ScanoutBlend::clearIntensity(5).error(), "NvAPI_Initialize failed: message -3 (-3)");
  EXPECT_FALSE(Glimra::ScanoutBlend::enumerateOutputs().has_value());
  // The failure is remembered: the second operation reports an error without a new attempt.
  EXPECT_EQ(driver.calls, Calls{"Initialize"});
}

TEST_F(ScanoutBlendTest, ApplyOrderInModeOn)
{
  install();
  MultiHead layout;
  layout.setSeamBlendMode(MultiHead::SEAM_BLEND_ON);
  sbtLayout(layout, {2, 0, 1});
  const std::expected<int, QString> count = Glimra::ScanoutBlend::applyConfiguration(layout);
  ASSERT_TRUE(count.has_value()) << count.error().toStdString();
  // Clears count as well: two pushes and one clear.
  EXPECT_EQ(*count, 3);
  // The grid count is 0, so the handles are walked until index 4 is refused. All outputs are read
  // before the first write; then the areas with a seam are pushed (11 and 13), and after them the
  // one without is cleared (12).
  EXPECT_EQ(driver.calls,
            (Calls{"Initialize", "GridCount", "Handle0", "Gpus", "Scanout11", "Handle1", "Gpus", "Scanout12", "Handle2",
                   "Gpus", "Scanout13", "Handle3", "Gpus", "Scanout14", "Handle4", "Set11", "Set13", "Clear12"}));
  // The last call cleared: no size, no arrays.
  EXPECT_EQ(driver.width, 0u);
  EXPECT_TRUE(driver.intensity.empty());
}

TEST_F(ScanoutBlendTest, ModesWithoutSeams)
{
  install();
  {
    MultiHead layout;
    layout.setSeamBlendMode(MultiHead::SEAM_BLEND_OFF);
    sbtLayout(layout, {2, 2});
    EXPECT_EQ(Glimra::ScanoutBlend::applyConfiguration(layout).value(), 0);
  }
  {
    MultiHead layout;
    layout.setSeamBlendMode(MultiHead::SEAM_BLEND_AUTO);
    sbtLayout(layout, {0, 0});
    EXPECT_EQ(Glimra::ScanoutBlend::applyConfiguration(layout).value(), 0);
  }
  // Mode off ignores the seams and mode auto finds none; both return before NvAPI is even
  // initialised.
  EXPECT_TRUE(driver.calls.empty());
  MultiHead layout;
  layout.setSeamBlendMode(MultiHead::SEAM_BLEND_ON);
  sbtLayout(layout, {0, 0});
  // Mode on still writes without seams: both matched displays are cleared, which removes a blend
  // left from earlier.
  EXPECT_EQ(Glimra::ScanoutBlend::applyConfiguration(layout).value(), 2);
  EXPECT_EQ(Calls(driver.calls.end() - 2, driver.calls.end()), (Calls{"Clear11", "Clear12"}));
}

TEST_F(ScanoutBlendTest, AnUnmatchedAreaFailsBeforeAnyWrite)
{
  driver.displays.erase(driver.displays.begin() + 2); // nothing at x = 116
  install();
  MultiHead layout;
  sbtLayout(layout, {2, 0, 1});
  EXPECT_EQ(Glimra::ScanoutBlend::applyConfiguration(layout).error(),
            "Seam blend: no scan-out output matches window 0 area 2");
  // Areas 0 and 1 do match displays 11 and 12, yet neither is pushed, so a layout that fits only
  // in part leaves no half-applied blend.
  for (const std::string& call : driver.calls)
    EXPECT_NE(call.substr(0, 3), "Set") << call;
}

TEST_F(ScanoutBlendTest, FailedPushGivesTheDriverText)
{
  driver.setStatus = -5;
  install();
  EXPECT_EQ(Glimra::ScanoutBlend::pushIntensity(7, sbtMaps(2, 1, 2, 0)).error(),
            "NvAPI_GPU_SetScanoutIntensity failed: message -5 (-5)");
  EXPECT_EQ(Glimra::ScanoutBlend::clearIntensity(7).error(),
            "NvAPI_GPU_SetScanoutIntensity(clear) failed: message -5 (-5)");
  MultiHead layout;
  sbtLayout(layout, {2, 0, 1});
  EXPECT_EQ(Glimra::ScanoutBlend::applyConfiguration(layout).error(),
            "NvAPI_GPU_SetScanoutIntensity failed: message -5 (-5)");
  EXPECT_EQ(driver.calls.back(), "Set11"); // stopped at the first display
}

TEST_F(ScanoutBlendTest, MalformedMapsNeverReachTheDriver)
{
  install();
  struct Row
  {
    int w, h;
    size_t entries, offsets;
  };
  // A 4 x 2 map needs 8 intensities and either 0 or 8 offsets. The last row has 65536 * 65536 =
  // 2^32 pixels; a 32-bit product would wrap to 0 and agree with the empty arrays.
  const Row rows[] = {{4, 2, 7, 0}, {4, 2, 9, 0},  {4, 2, 8, 7},        {4, 2, 8, 9},
                      {0, 2, 0, 0}, {4, -2, 0, 0}, {65536, 65536, 0, 0}};
  for (const Row& row : rows)
  {
    EXPECT_EQ(Glimra::ScanoutBlend::pushIntensity(42, sbtMaps(row.w, row.h, row.entries, row.offsets)).error(),
              "pushIntensity: malformed maps for display 42")
      << row.w << "x" << row.h << " " << row.entries << "/" << row.offsets;
  }
  // Initialisation comes before the check of the maps, and once for all rows.
  EXPECT_EQ(driver.calls, Calls{"Initialize"});
}

TEST_F(ScanoutBlendTest, PushHandsOverInterleavedIntensitiesAndOffsets)
{
  install();
  ASSERT_TRUE(Glimra::ScanoutBlend::pushIntensity(3, sbtMaps(2, 2, 4, 4)).value());
  EXPECT_EQ(driver.width, 2u);
  EXPECT_EQ(driver.height, 2u);
  EXPECT_EQ(driver.channels, 1u);
  ASSERT_EQ(driver.intensity.size(), 12u);
  // Pixel 3 starts at float 3 * 3 = 9, and its first component is 0.1 * 3 = 0.3.
  EXPECT_FLOAT_EQ(driver.intensity[9], 0.3f);
  EXPECT_FLOAT_EQ(driver.intensity[10], 0.2f);
  EXPECT_FLOAT_EQ(driver.intensity[11], 0.3f);
  EXPECT_EQ(driver.offsets, std::vector<float>(4, 0.05f));
  ASSERT_TRUE(Glimra::ScanoutBlend::pushIntensity(3, sbtMaps(1, 2, 2, 0)).value());
  // Without offsets the channel count returns to 0 and the texture pointer is null; nothing stays
  // from the push before.
  EXPECT_EQ(driver.channels, 0u);
  EXPECT_TRUE(driver.offsets.empty());
  // A display never pushed is still cleared through the driver.
  EXPECT_TRUE(Glimra::ScanoutBlend::clearIntensity(99).value());
  EXPECT_EQ(driver.calls.back(), "Clear99");
  EXPECT_TRUE(Glimra::ScanoutBlend::intensityState(3).value());
  driver.enabled = 0;
  EXPECT_FALSE(Glimra::ScanoutBlend::intensityState(3).value());
}

TEST_F(ScanoutBlendTest, OutputsFromGridsOrDisplays)
{
  install();
  const auto single = Glimra::ScanoutBlend::enumerateOutputs();
  ASSERT_TRUE(single.has_value());
  ASSERT_EQ(single->size(), 4u);
  EXPECT_EQ((*single)[3].displayId, 14u);
  EXPECT_EQ((*single)[3].left, 900);
  EXPECT_EQ((*single)[3].top, 0);
  // Right and bottom are the edge plus the size: 900 + 8 = 908 and 0 + 4 = 4.
  EXPECT_EQ((*single)[3].right, 908);
  EXPECT_EQ((*single)[3].bottom, 4);

  // Outputs follow the order of the grids and of the displays inside each, not the order of the
  // ids.
  driver.grids = {{13}, {12, 11}};
  driver.calls.clear();
  const auto grids = Glimra::ScanoutBlend::enumerateOutputs();
  ASSERT_TRUE(grids.has_value());
  ASSERT_EQ(grids->size(), 3u);
  EXPECT_EQ(driver.calls, (Calls{"GridCount", "Grids", "Scanout13", "Scanout12", "Scanout11"}));
  EXPECT_EQ((*grids)[1].left, 108);

  // Id 77 is in a grid, but the driver has no configuration for it. One such output fails the
  // whole enumeration instead of being left out.
  driver.grids = {{77}};
  EXPECT_EQ(Glimra::ScanoutBlend::enumerateOutputs().error(),
            "NvAPI_GPU_GetScanoutConfigurationEx failed: message -9 (-9)");
}

TEST_F(ScanoutBlendTest, MatchingByTopLeftCorner)
{
  MultiHead layout;
  sbtLayout(layout, {0, 0, 0});
  // Outputs 5 and 7 share the corner of area 1, output 6 has the corner of area 0 but another
  // size, and nothing lies at x = 116 for area 2.
  const std::vector<Glimra::ScanoutBlend::OutputRect> outputs = {
    {5, 108, 50, 116, 54}, {6, 100, 50, 999, 999}, {7, 108, 50, 116, 54}};
  const auto bindings = Glimra::ScanoutBlend::matchAreasToOutputs(layout, outputs);
  // An area without an output is simply missing here; applyConfiguration is what turns that into
  // an error.
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[0].area, 0u);
  EXPECT_EQ(bindings[0].displayId, 6u);
  EXPECT_EQ(bindings[1].area, 1u);
  // Of two outputs with the same corner the first in the list wins.
  EXPECT_EQ(bindings[1].displayId, 5u);
}

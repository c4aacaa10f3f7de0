/*
 * Runs DisplayConfigWin on an in-memory display topology and compares the outputs, lookups and
 * errors it produces with fixed expectations. DcwtFake holds path and mode arrays, and its api()
 * wraps them in callbacks that capture the fake itself, so the fake has to outlive every Api made
 * from it and must be filled before currentConfig runs. The names and sizes it answers with are
 * built from adapter and target ids, which lets a test work out the expected values from its
 * addPath arguments. The last three tests need no topology: they cover the adapter and source key
 * and the two string conversions.
 */
#include <Glimra/display/DisplayConfigWin.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace
{
  namespace R = Glimra::DisplayConfigRecords;
  using Glimra::DisplayConfigWin;

  // Copies at most N - 1 UTF-16 units and writes no terminator itself, so the field has to be zero
  // filled beforehand for shorter texts to end properly.
  template <size_t N>
  void dcwtPut(char16_t (&field)[N], const QString& text)
  {
    const size_t n = std::min<size_t>(N - 1, size_t(text.size()));
    // The count is in bytes: each char16_t unit takes two.
    std::memcpy(field, text.utf16(), n * 2);
  }

  // A topology held as the calls answer it; every device query is recorded.
  struct DcwtFake
  {
    // Paths refer to entries of modes by index, so the order of the addSourceMode calls matters to
    // addPath.
    std::vector<R::DISPLAYCONFIG_PATH_INFO> paths;
    std::vector<R::DISPLAYCONFIG_MODE_INFO> modes;
    // Zero means success for both results; another value makes the matching step fail while its
    // counts or records are still filled in.
    int32_t sizesResult = 0;
    int32_t queryResult = 0;
    // The query type that is answered with an error. Zero equals none of the types handled below,
    // so by default no query fails.
    uint32_t failDeviceInfoType = 0;
    std::vector<uint32_t> deviceQueries;

    // The callbacks hold this, not a copy: changes made to the fake after api() returns still show
    // up in later calls.
    R::Api api()
    {
      R::Api a;
      a.GetDisplayConfigBufferSizes = [this](uint32_t flags, uint32_t* np, uint32_t* nm) {
        EXPECT_EQ(flags, R::QDC_ALL_PATHS);
        *np = uint32_t(paths.size());
        *nm = uint32_t(modes.size());
        return sizesResult;
      };
      a.QueryDisplayConfig = [this](uint32_t flags, uint32_t* np, R::DISPLAYCONFIG_PATH_INFO* p, uint32_t* nm,
                                    R::DISPLAYCONFIG_MODE_INFO* m, void* topology) {
        EXPECT_EQ(flags, R::QDC_ALL_PATHS);
        EXPECT_EQ(topology, nullptr);
        EXPECT_EQ(*np, paths.size());
        EXPECT_EQ(*nm, modes.size());
        // The caller's buffers need room for the counts handed out by GetDisplayConfigBufferSizes,
        // because the copy takes its length from the vectors and not from np and nm.
        std::copy(paths.begin(), paths.end(), p);
        std::copy(modes.begin(), modes.end(), m);
        return queryResult;
      };
      a.DisplayConfigGetDeviceInfo = [this](R::DISPLAYCONFIG_DEVICE_INFO_HEADER* h) -> int32_t {
        // Recorded before the failure check, so a query that is refused still appears in the list.
        deviceQueries.push_back(h->type);
        if (h->type == failDeviceInfoType)
          return 31;
        // Adapter 1 with id 8 gives the tag "1.8", from which the names "monitor1.8" and "Screen
        // 1.8" follow.
        const QString tag = QStringLiteral("%1.%2").arg(h->adapterId.LowPart).arg(h->id);
        switch (h->type)
        {
        case R::DISPLAYCONFIG_DEVICE_INFO_GET_ADAPTER_NAME:
          // The size member has to state the whole record, not just the header it starts with, so
          // each case pins the byte count of its own record type.
          EXPECT_EQ(h->size, 276u);
          dcwtPut(reinterpret_cast<R::DISPLAYCONFIG_ADAPTER_NAME*>(h)->adapterDevicePath, "adapter" + tag);
          return 0;
        case R::DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME:
          EXPECT_EQ(h->size, 84u);
          // GDI names count from 1 while source ids count from 0: source 0 becomes DISPLAY1.
          dcwtPut(reinterpret_cast<R::DISPLAYCONFIG_SOURCE_DEVICE_NAME*>(h)->viewGdiDeviceName,
                  QStringLiteral("\\\\.\\DISPLAY%1").arg(h->id + 1));
          return 0;
        case R::DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME:
        {
          EXPECT_EQ(h->size, 420u);
          auto* t = reinterpret_cast<R::DISPLAYCONFIG_TARGET_DEVICE_NAME*>(h);
          dcwtPut(t->monitorDevicePath, "monitor" + tag);
          dcwtPut(t->monitorFriendlyDeviceName, "Screen " + tag);
          return 0;
        }
        case R::DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_PREFERRED_MODE:
        {
          EXPECT_EQ(h->size, 80u);
          auto* m = reinterpret_cast<R::DISPLAYCONFIG_TARGET_PREFERRED_MODE*>(h);
          // Target 7 reports no preferred mode.
          m->width = h->id == 7 ? 0 : 1000 + h->id;
          m->height = h->id == 7 ? 0 : 500 + h->id;
          // Filled in for target 7 too, so a signal of 148500008 in the result shows that signal
          // and size were both taken from target 8.
          m->targetMode.targetVideoSignalInfo.pixelRate = 148500000u + h->id;
          return 0;
        }
        default:
          // A query type outside these four fails the test, even if the caller would tolerate the
          // error code.
          ADD_FAILURE() << "unexpected query " << h->type;
          return 1;
        }
      };
      return a;
    }

    // Appends a source mode; its position in modes is the index that addPath expects as
    // sourceMode, so the first call creates index 0.
    void addSourceMode(int x, int y, uint32_t w, uint32_t h)
    {
      R::DISPLAYCONFIG_MODE_INFO m;
      m.infoType = R::DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
      m.sourceMode.width = w;
      m.sourceMode.height = h;
      m.sourceMode.position = {x, y};
      modes.push_back(m);
    }

    // Adds one source to target connection. Source and target share the adapter, and several paths
    // with the same adapter and source but different targets describe a cloned source.
    void addPath(uint32_t adapter, uint32_t source, uint32_t sourceMode, uint32_t target, bool available, bool active,
                 bool inUse)
    {
      R::DISPLAYCONFIG_PATH_INFO p;
      p.sourceInfo.adapterId.LowPart = adapter;
      p.sourceInfo.id = source;
      p.sourceInfo.modeInfoIdx = sourceMode;
      p.targetInfo.adapterId.LowPart = adapter;
      p.targetInfo.id = target;
      p.targetInfo.targetAvailable = available ? 1 : 0;
      p.targetInfo.statusFlags = inUse ? R::DISPLAYCONFIG_TARGET_IN_USE : 0;
      // A rational rate: 60000 / 1001 is about 59.94 Hz. It has to come through as a fraction,
      // which the test checks by its numerator.
      p.targetInfo.refreshRate = {60000, 1001};
      p.flags = active ? R::DISPLAYCONFIG_PATH_ACTIVE : 0;
      paths.push_back(p);
    }
  };
} // namespace

// Holds only where the platform lacks the display calls; the exception text then names the first
// call that was needed.
TEST(DisplayConfigWin, PlatformWithoutTheCallsThrowsAtTheFirstStep)
{
  try
  {
    DisplayConfigWin::currentConfig();
    FAIL() << "no exception";
  }
  catch (const std::runtime_error& e)
  {
    EXPECT_STREQ(e.what(), "GetDisplayConfigBufferSizes");
  }
}

// With both counts zero there is nothing to ask a device about, and a lookup by an empty id must
// give null, not a match.
TEST(DisplayConfigWin, NoPathsGiveAnEmptySnapshot)
{
  DcwtFake fake;
  const DisplayConfigWin config = DisplayConfigWin::currentConfig(fake.api());
  EXPECT_TRUE(config.outputs().empty());
  EXPECT_EQ(config.find("1"), nullptr);
  EXPECT_EQ(config.find(""), nullptr);
  EXPECT_TRUE(fake.deviceQueries.empty());
}

// Five paths over three sources must give two outputs, in the order in which their sources first
// appear. The comparison of recorded queries at the end also fixes how many device calls are made
// and in which order.
TEST(DisplayConfigWin, TopologyWalk)
{
  DcwtFake fake;
  fake.addSourceMode(0, 0, 1920, 1080);
  // Mode 1 is used only by the source that gets dropped, so its rectangle must not turn up in an
  // output.
  fake.addSourceMode(1920, 0, 1280, 1024);
  // Source 0 in clone mode: target 7 (active, not in use, no preferred mode),
  // then target 8 (active, in use), then target 9 (active, in use).
  fake.addPath(1, 0, 0, 7, true, true, false);
  fake.addPath(1, 0, 0, 8, true, true, true);
  fake.addPath(1, 0, 0, 9, true, true, true);
  // A source whose only target is unavailable: nothing at all.
  fake.addPath(2, 5, 1, 3, false, true, true);
  // An inactive source without a mode.
  fake.addPath(1, 1, R::DISPLAYCONFIG_PATH_MODE_IDX_INVALID, 4, true, false, false);

  const DisplayConfigWin config = DisplayConfigWin::currentConfig(fake.api());
  ASSERT_EQ(config.outputs().size(), 2u);

  const DisplayConfigWin::Output& clone = config.outputs()[0];
  EXPECT_EQ(clone.rect, QRect(0, 0, 1920, 1080));
  EXPECT_EQ(clone.adapterId, (DisplayConfigWin::AdapterId{1, 0}));
  EXPECT_EQ(clone.sourceId, 0u);
  EXPECT_EQ(clone.adapterDevicePath, "adapter1.0");
  EXPECT_EQ(clone.gdiDeviceName, "\\\\.\\DISPLAY1");
  EXPECT_TRUE(clone.active);
  ASSERT_EQ(clone.targets.size(), 3u);
  EXPECT_EQ(clone.targets[0].info.id, 7u);
  EXPECT_EQ(clone.targets[1].friendlyName, "Screen 1.8");
  EXPECT_EQ(clone.targets[2].devicePath, "monitor1.9");
  EXPECT_EQ(clone.targets[1].info.refreshRate.Numerator, 60000u);
  // Target 7 comes first and its path is active, but it is not in use. Target 8 is the first that
  // is both, and target 9, which also qualifies, must not replace it.
  EXPECT_EQ(clone.activeTarget.info.id, 8u);
  EXPECT_EQ(clone.activeTarget.devicePath, "monitor1.8");
  // Target 7 reported width 0, so target 8 gave the preferred mode.
  EXPECT_EQ(clone.preferredSize, QSize(1008, 508));
  EXPECT_EQ(clone.preferredSignal.pixelRate, 148500008u);

  const DisplayConfigWin::Output& inactive = config.outputs()[1];
  EXPECT_FALSE(inactive.active);
  EXPECT_TRUE(inactive.rect.isNull());
  EXPECT_EQ(inactive.sourceId, 1u);
  EXPECT_EQ(inactive.gdiDeviceName, "\\\\.\\DISPLAY2");
  // No target of this source is in use, so activeTarget keeps its empty default although the
  // target list has an entry.
  EXPECT_TRUE(inactive.activeTarget.devicePath.isEmpty());
  // The preferred mode is asked for inactive sources as well: target 4 answers 1000 + 4 by 500 +
  // 4.
  EXPECT_EQ(inactive.preferredSize, QSize(1004, 504));
  ASSERT_EQ(inactive.targets.size(), 1u);

  // The id is the number in the GDI name, not the source id: source 1 is DISPLAY2 and is found as
  // "2".
  EXPECT_EQ(config.find("2"), &config.outputs()[1]);
  EXPECT_EQ(config.find("1"), &config.outputs()[0]);
  EXPECT_EQ(config.find("3"), nullptr);

  // Adapter and source names once per source, a target name per path,
  // preferred modes until one reports a width.
  using V = std::vector<uint32_t>;
  // Read as 4 adapter, 1 source, 2 target name, 3 preferred mode. The clone gives 4, 1, then 2, 3
  // for target 7, 2, 3 for target 8 and a lone 2 for target 9, as a width is known by then. The
  // inactive source gives 4, 1, 2, 3, and the unavailable path gives nothing.
  EXPECT_EQ(fake.deviceQueries, (V{4, 1, 2, 3, 2, 3, 2, 4, 1, 2, 3}));

  // A copy is deep, a move leaves the source empty.
  DisplayConfigWin copy = config;
  EXPECT_EQ(copy.outputs().size(), 2u);
  DisplayConfigWin moved = std::move(copy);
  // Reading the moved-from object is intended here: being empty afterwards is part of what the
  // class promises.
  EXPECT_TRUE(copy.outputs().empty());
  EXPECT_EQ(moved.outputs()[0].targets.size(), 3u);
}

// Each row breaks one step and leaves the others working, so the text that arrives identifies the
// step that threw.
TEST(DisplayConfigWin, EachFailingStepThrowsItsText)
{
  struct Row
  {
    const char* what;
    int32_t sizes;
    int32_t query;
    // Zero stands for no failing device query, as in DcwtFake.
    uint32_t failType;
    uint32_t modeType;
  };
  const Row rows[] = {
    {"GetDisplayConfigBufferSizes", 5, 0, 0, R::DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE},
    {"QueryDisplayConfig", 0, 122, 0, R::DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE},
    {"DisplayConfigGetDeviceInfo", 0, 0, R::DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME,
     R::DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE},
    {"DisplayConfigGetDeviceInfo", 0, 0, R::DISPLAYCONFIG_DEVICE_INFO_GET_ADAPTER_NAME,
     R::DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE},
    {"DISPLAYCONFIG_MODE_INFO was expected to be DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE", 0, 0, 0,
     R::DISPLAYCONFIG_MODE_INFO_TYPE_TARGET},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.what);
    DcwtFake fake;
    fake.addSourceMode(0, 0, 800, 600);
    // The path added next points at mode 0, so changing the type of that entry makes the path
    // refer to something other than a source mode.
    fake.modes[0].infoType = row.modeType;
    fake.addPath(1, 0, 0, 2, true, true, true);
    fake.sizesResult = row.sizes;
    fake.queryResult = row.query;
    fake.failDeviceInfoType = row.failType;
    try
    {
      DisplayConfigWin::currentConfig(fake.api());
      ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
      EXPECT_STREQ(e.what(), row.what);
    }
  }
}

TEST(DisplayConfigWin, FindOrCreateKeysByAdapterAndSource)
{
  DisplayConfigWin config;
  // The reference is used only until the next entry is created, since a growing container may move
  // its elements.
  DisplayConfigWin::Output& a = config.findOrCreate({1, 2}, 0);
  a.gdiDeviceName = "\\\\.\\DISPLAY4";
  EXPECT_TRUE(a.rect.isNull());
  // The default is Qt's invalid size, which can be told apart from a reported size of zero.
  EXPECT_EQ(a.preferredSize, QSize(-1, -1));
  config.findOrCreate({1, 3}, 0);
  config.findOrCreate({1, 2}, 1);
  EXPECT_EQ(config.outputs().size(), 3u);
  // An existing key returns the stored entry with its name intact, and the count stays at three.
  EXPECT_EQ(config.findOrCreate({1, 2}, 0).gdiDeviceName, "\\\\.\\DISPLAY4");
  EXPECT_EQ(config.outputs().size(), 3u);
  EXPECT_EQ(config.find("4"), &config.outputs()[0]);
}

// Only the exact, case-sensitive prefix is removed. Text without it comes back unchanged, and the
// prefix alone leaves an empty id.
TEST(DisplayConfigWin, GdiDeviceToId)
{
  const std::pair<const char*, const char*> rows[] = {
    {"\\\\.\\DISPLAY3", "3"}, {"\\\\.\\DISPLAY12", "12"},
    {"\\\\.\\DISPLAY", ""},   {"\\\\.\\display3", "\\\\.\\display3"},
    {"DISPLAY3", "DISPLAY3"}, {"", ""},
  };
  for (const auto& [in, out] : rows)
    EXPECT_EQ(DisplayConfigWin::gdiDeviceToId(in), out) << in;
}

TEST(DisplayConfigWin, CleanInstanceId)
{
  const std::pair<const char*, const char*> rows[] = {
    {"\\\\?\\PCI#VEN_10DE&DEV_1B80&SUBSYS_119E10DE&REV_A1#4&2d78ab8f&0&0008#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}",
     "PCI\\VEN_10DE&DEV_1B80&SUBSYS_119E10DE&REV_A1\\4&2D78AB8F&0&0008"},
    {"PCI#ven_1002&dev_67df#4&1#{1ca05180-a699-450a-9a0c-de4fbe3ddd89}", "PCI\\VEN_1002&DEV_67DF\\4&1"},
    // An upper-case GUID is not matched and stays.
    {"\\\\?\\PCI#VEN_1#{1CA05180-A699}", "PCI\\VEN_1\\{1CA05180-A699}"},
    // Only a GUID at the end goes.
    {"PCI#{abc}#x", "PCI\\{ABC}\\X"},
    {"\\\\?\\", ""},
    {"", ""},
  };
  for (const auto& [in, out] : rows)
    EXPECT_EQ(DisplayConfigWin::cleanInstanceId(in), out) << in;
}

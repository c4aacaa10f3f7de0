/*
 * Feeds the AMD screen detection from a fake ADL library and checks the resulting screens, their
 * numbers and the logged texts. Tests describe adapters as plain records, the fake library turns
 * these into a function table, and the fixture installs that table and runs the detection. Arrays
 * are handed out in memory from the callback that ADL_Main_Control_Create receives, so that call
 * has to come before the first one that returns an array. The list passed to the detection may
 * already hold screens, which are then kept, replaced or renumbered.
 */
#include <Glimra/display/ScreenDetectorAMD.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

namespace
{
  namespace A = Glimra::Adl;
  using Glimra::ScreenInfo;
  using Geometry = ScreenInfo::Geometry;

  // What the fake library answers for one adapter. modes and sizes are keyed by logical display
  // index: a missing key makes the call fail, whereas an empty modes entry is a success that
  // returns no mode.
  struct AdtAdapter
  {
    int index = 0;
    int id = 0x1a2b;
    int active = 1;
    std::vector<A::ADLDisplayMap> maps;
    std::vector<A::ADLDisplayTarget> targets;
    // Decides whether the lookup of the SLS map index succeeds; rows, columns and the lists below
    // are handed out by the SLS map call.
    bool sls = false;
    int rows = 0, columns = 0;
    std::vector<A::ADLSLSTarget> slsTargets;
    std::vector<A::ADLSLSMode> native;
    std::vector<A::ADLBezelTransientMode> bezel;
    std::vector<A::ADLSLSOffset> offsets;
    std::map<int, std::vector<A::ADLMode>> modes;
    std::map<int, std::pair<int, int>> sizes;
  };

  // A display library whose arrays come from the allocation callback, as
  // the real one hands them out.
  struct AdtLibrary
  {
    std::vector<AdtAdapter> adapters;
    int countResult = 0;
    // Set by ADL_Main_Control_Create; give() needs it for each non-empty array.
    A::MallocCallback alloc = nullptr;

    template <typename T>
    T* give(const std::vector<T>& v, int* count)
    {
      *count = int(v.size());
      // An empty list becomes a null pointer with a count of 0, and the callback is not called.
      if (v.empty())
        return nullptr;
      // The callback takes a size in bytes. The memory belongs to the caller that supplied the
      // callback, so nothing is freed on this side.
      T* p = static_cast<T*>(alloc(int(v.size() * sizeof(T))));
      std::copy(v.begin(), v.end(), p);
      return p;
    }

    // Looks up by adapter index, not by position in the list. The table functions use the result
    // without a null check, so they may only be asked about indices that the test listed.
    AdtAdapter* find(int index)
    {
      for (AdtAdapter& a : adapters)
        if (a.index == index)
          return &a;
      return nullptr;
    }

    std::shared_ptr<const A::Table> table()
    {
      auto t = std::make_shared<A::Table>();
      t->ADL_Main_Control_Create = [this](A::MallocCallback cb, int connected) {
        EXPECT_EQ(connected, 1);
        alloc = cb;
        return 0;
      };
      // These calls only have to succeed, so they share one stub.
      t->ADL_Main_Control_Destroy = t->ADL_Main_Control_Refresh = t->ADL_Display_DisplayInfo_Get =
        t->ADL_Display_Position_Get = t->ADL_Display_ConnectedDisplays_Get = [] { return 0; };
      t->ADL_Adapter_NumberOfAdapters_Get = [this](int* n) {
        *n = int(adapters.size());
        // The count is filled in even when the result is a failure, so a caller that ignores the
        // result would go on with valid-looking adapters.
        return countResult;
      };
      t->ADL_Adapter_AdapterInfo_Get = [this](A::AdapterInfo* info, int bytes) {
        // The size is given in bytes for the whole array, not as a number of adapters.
        EXPECT_EQ(size_t(bytes), adapters.size() * sizeof(A::AdapterInfo));
        for (size_t i = 0; i < adapters.size(); ++i)
        {
          info[i].iAdapterIndex = adapters[i].index;
          std::snprintf(info[i].strAdapterName, 256, "Radeon %d", adapters[i].index);
          info[i].iPresent = info[i].iExist = 1;
        }
        return 0;
      };
      t->ADL_Adapter_Active_Get = [this](int index, int* active) {
        *active = find(index)->active;
        return 0;
      };
      t->ADL_Adapter_ID_Get = [this](int index, int* id) {
        *id = find(index)->id;
        return 0;
      };
      t->ADL_Display_DisplayMapConfig_Get = [this](int index, int* nm, A::ADLDisplayMap** maps, int* nt,
                                                   A::ADLDisplayTarget** targets, int options) {
        EXPECT_EQ(options, 1);
        *maps = give(find(index)->maps, nm);
        *targets = give(find(index)->targets, nt);
        return 0;
      };
      // An adapter without SLS answers -1 here; that is an ordinary case for the detection and
      // must not end it.
      t->ADL_Display_SLSMapIndex_Get = [this](int index, int, A::ADLDisplayTarget*, int* sls) {
        *sls = 0;
        return find(index)->sls ? 0 : -1;
      };
      t->ADL_Display_SLSMapConfig_Get =
        [this](int index, int, A::ADLSLSMap* map, int* nt, A::ADLSLSTarget** targets, int* nn, A::ADLSLSMode** native,
               int* nb, A::ADLBezelTransientMode** bezel, int* ntr, A::ADLBezelTransientMode** transient, int* no,
               A::ADLSLSOffset** offsets, int option) {
          EXPECT_EQ(option, 2);
          // The one bezel list is handed out twice, as the bezel and as the transient modes, each
          // in its own allocation.
          AdtAdapter& a = *find(index);
          map->grid.iSLSGridRow = a.rows;
          map->grid.iSLSGridColumn = a.columns;
          *targets = give(a.slsTargets, nt);
          *native = give(a.native, nn);
          *bezel = give(a.bezel, nb);
          *transient = give(a.bezel, ntr);
          *offsets = give(a.offsets, no);
          return 0;
        };
      t->ADL_Display_Modes_Get = [this](int index, int display, int* n, A::ADLMode** modes) {
        AdtAdapter& a = *find(index);
        if (!a.modes.count(display))
          return -8;
        *modes = give(a.modes[display], n);
        return 0;
      };
      // Only the width and height are written; the other outputs keep what the caller put in them.
      t->ADL_Display_Size_Get = [this](int index, int display, int* w, int* h, int*, int*, int*, int*, int*, int*, int*,
                                       int*) {
        const auto& sizes = find(index)->sizes;
        if (!sizes.count(display))
          return -7;
        *w = sizes.at(display).first;
        *h = sizes.at(display).second;
        return 0;
      };
      return t;
    }
  };

  // The orientation is in degrees. The size is that of the unturned mode: the detection exchanges
  // width and height at 90.
  A::ADLMode adtMode(int display, int x, int y, int w, int h, int orientation)
  {
    A::ADLMode m;
    m.displayID.iDisplayLogicalIndex = display;
    m.iXPos = x;
    m.iYPos = y;
    m.iXRes = w;
    m.iYRes = h;
    m.iOrientation = orientation;
    m.iModeValue = 1;
    return m;
  }

  // map refers to the iDisplayMapIndex of a display map, which a display without modes of its own
  // falls back to.
  A::ADLDisplayTarget adtTarget(int display, int map)
  {
    A::ADLDisplayTarget t;
    t.displayID.iDisplayLogicalIndex = display;
    t.iDisplayMapIndex = map;
    return t;
  }

  // When a bezel mode is in use, an offset counts only if bezelMode equals the iSLSModeIndex of
  // that mode.
  A::ADLSLSOffset adtOffset(int adapter, int display, int bezelMode, int x, int y, int w, int h)
  {
    A::ADLSLSOffset o;
    o.iAdapterIndex = adapter;
    o.displayID.iDisplayLogicalIndex = display;
    o.iBezelModeIndex = bezelMode;
    o.iBezelOffsetX = x;
    o.iBezelOffsetY = y;
    o.iDisplayWidth = w;
    o.iDisplayHeight = h;
    return o;
  }

  // A 2 × 3 grid showing one surface of the given mode size.
  AdtAdapter adtGrid(int modeW, int modeH, int orientation, int targets)
  {
    // The targets parameter may be less than the 2 * 3 cells, which gives a grid whose size does
    // not agree with its displays.
    AdtAdapter a;
    a.sls = true;
    a.rows = 2;
    a.columns = 3;
    A::ADLSLSMode native;
    native.displayMode = adtMode(0, 0, 0, modeW, modeH, orientation);
    a.native = {native};
    for (int d = 0; d < targets; ++d)
    {
      a.targets.push_back(adtTarget(d, 0));
      A::ADLSLSTarget t;
      t.displayTarget.displayID.iDisplayLogicalIndex = d;
      // Cells are filled row by row: display 4 sits in column 1, row 1.
      t.iSLSGridPositionX = d % 3;
      t.iSLSGridPositionY = d / 3;
      a.slsTargets.push_back(t);
      // An unusable mode first: it is dropped.
      A::ADLMode dropped = adtMode(d, 0, 0, 640, 480, -1);
      a.modes[d] = {dropped, adtMode(d, 0, 0, modeW, modeH, orientation)};
    }
    return a;
  }

  class ScreenDetectorAMDTest : public ::testing::Test
  {
  protected:
    // The installed table points into this fixture's library, so it must not stay current after
    // the test.
    void TearDown() override { A::setCurrent(nullptr); }
    bool detect(QList<ScreenInfo>& screens)
    {
      A::setCurrent(library.table());
      return Glimra::ScreenDetectorAMD::detect(screens);
    }
    AdtLibrary library;
    TestSupport::LogCapture log;
  };
} // namespace

TEST_F(ScreenDetectorAMDTest, AbsentLibraryAddsNothing)
{
  QList<ScreenInfo> screens{ScreenInfo{}};
  EXPECT_FALSE(Glimra::ScreenDetectorAMD::detect(screens));
  ASSERT_EQ(screens.size(), 1);
  // The screen already in the list keeps its unset number, so a failed detection does not renumber
  // either.
  EXPECT_EQ(screens[0].number, -1);
}

TEST_F(ScreenDetectorAMDTest, SlsGridPlainAndRotated)
{
  struct Row
  {
    int w, h, orientation, rotation;
  };
  // Both rows describe the same wall. 5760 x 2160 over 3 columns and 2 rows gives tiles of 1920 x
  // 1080; 2160 x 5760 at 90 degrees is first exchanged to 5760 x 2160. Rotation is stored in
  // thousandths of a degree.
  for (const Row& row : {Row{5760, 2160, 0, 0}, Row{2160, 5760, 90, 90000}})
  {
    SCOPED_TRACE(row.orientation);
    library.adapters = {adtGrid(row.w, row.h, row.orientation, 6)};
    QList<ScreenInfo> screens;
    ASSERT_TRUE(detect(screens));
    ASSERT_EQ(screens.size(), 6);
    for (int d = 0; d < 6; ++d)
    {
      // For display 4 this gives x = 1920 and y = 1080, with right 3840 and bottom 2160.
      const int x = 1920 * (d % 3), y = 1080 * (d / 3);
      EXPECT_EQ(screens[d].geometry, (Geometry{x, y, x + 1920, y + 1080})) << d;
      EXPECT_EQ(screens[d].connection, QString("DFP-%1").arg(d));
      EXPECT_EQ(screens[d].rotation, row.rotation);
      EXPECT_EQ(screens[d].number, d + 1);
      EXPECT_EQ(screens[d].gpu, "GPU-0x1a2b");
      EXPECT_EQ(screens[d].gpuName, "Radeon 0");
    }
  }
}

TEST_F(ScreenDetectorAMDTest, GridSizeMismatchSkipsTheAdapter)
{
  // Five targets against 2 * 3 = 6 cells.
  library.adapters = {adtGrid(5760, 2160, 0, 5)};
  QList<ScreenInfo> screens;
  // The adapter is left out with a logged error, but the detection as a whole still succeeds.
  EXPECT_TRUE(detect(screens));
  EXPECT_TRUE(screens.isEmpty());
  EXPECT_TRUE(
    log.contains(Torvik::Trace::ERROR, "Number of display targets returned is not equal to the SLS grid size"));
}

TEST_F(ScreenDetectorAMDTest, PlainBezelAndInactive)
{
  AdtAdapter plain;
  plain.index = 0;
  // Without SLS the position and size come from the display's own mode.
  plain.targets = {adtTarget(4, 0)};
  plain.modes[4] = {adtMode(4, 100, 200, 1920, 1080, 90)};
  AdtAdapter bezel;
  bezel.index = 1;
  bezel.id = 0xBEEF;
  bezel.sls = true;
  bezel.rows = 1;
  bezel.columns = 2;
  bezel.targets = {adtTarget(0, 0), adtTarget(1, 0)};
  A::ADLBezelTransientMode b;
  b.iSLSModeIndex = 4;
  b.displayMode = adtMode(0, 0, 0, 3900, 1080, 180);
  bezel.bezel = {b};
  // The first offset belongs to bezel mode 3, not 4, and its nines would show in the geometry if
  // it were used. The other two leave a gap of 1980 - 1920 = 60 pixels, and 1980 + 1920 gives the
  // full 3900.
  bezel.offsets = {adtOffset(1, 0, 3, 9, 9, 9, 9), adtOffset(1, 0, 4, 0, 0, 1920, 1080),
                   adtOffset(1, 1, 4, 1980, 0, 1920, 1080)};
  bezel.modes[0] = {adtMode(0, 0, 0, 3900, 1080, 0)};
  bezel.modes[1] = {adtMode(1, 0, 0, 3900, 1080, 0)};
  // It keeps the targets and modes of the first adapter, so it would add a fourth screen if the
  // active flag were ignored.
  AdtAdapter inactive = plain;
  inactive.index = 2;
  inactive.active = 0;
  library.adapters = {plain, bezel, inactive};
  QList<ScreenInfo> screens;
  ASSERT_TRUE(detect(screens));
  ASSERT_EQ(screens.size(), 3);
  // Turned by 90 degrees, 1920 x 1080 becomes 1080 x 1920: 100 + 1080 = 1180 and 200 + 1920 =
  // 2120.
  EXPECT_EQ(screens[0].geometry, (Geometry{100, 200, 1180, 2120}));
  EXPECT_EQ(screens[0].rotation, 90000);
  EXPECT_EQ(screens[0].connection, "DFP-4");
  EXPECT_EQ(screens[1].geometry, (Geometry{0, 0, 1920, 1080}));
  // The rotation is that of the bezel mode; the display's own mode says 0.
  EXPECT_EQ(screens[1].rotation, 180000);
  EXPECT_EQ(screens[1].gpu, "GPU-0xbeef");
  EXPECT_EQ(screens[2].geometry, (Geometry{1980, 0, 3900, 1080}));
  EXPECT_EQ(screens[2].connection, "DFP-1");
}

TEST_F(ScreenDetectorAMDTest, DisplaysWithoutModesTakeMapTiles)
{
  AdtAdapter a;
  A::ADLDisplayMap wide;
  wide.iDisplayMapIndex = 7;
  wide.displayMode = adtMode(0, 0, 0, 3840, 1080, 0);
  A::ADLDisplayMap odd;
  odd.iDisplayMapIndex = 8;
  odd.displayMode = adtMode(0, 0, 2000, 3000, 1080, 0);
  a.maps = {wide, odd};
  // Display 1 has no modes entry and display 2 an empty one; both end up with the map. Map 7 holds
  // 3840 / 1920 = 2 tiles, given out from the left in target order. Map 8 is 3000 wide, which 1920
  // does not divide.
  a.targets = {adtTarget(1, 7), adtTarget(2, 7), adtTarget(3, 8), adtTarget(5, 7)};
  a.modes[2] = {}; // answered, but no mode
  a.sizes = {{1, {1920, 1080}}, {2, {1920, 1080}}, {3, {1920, 1080}}, {5, {1920, 1080}}};
  library.adapters = {a};
  QList<ScreenInfo> screens;
  ASSERT_TRUE(detect(screens));
  ASSERT_EQ(screens.size(), 2); // display 3 does not divide its map; display 5 finds every tile taken
  EXPECT_EQ(screens[0].geometry, (Geometry{0, 0, 1920, 1080}));
  EXPECT_EQ(screens[0].connection, "DFP-1");
  EXPECT_EQ(screens[1].geometry, (Geometry{1920, 0, 3840, 1080}));
  EXPECT_EQ(screens[1].connection, "DFP-2");
  EXPECT_EQ(screens[1].number, 2);
}

TEST_F(ScreenDetectorAMDTest, DuplicatesReplaceASharedRectangleOnlyWhenTheyTileIt)
{
  struct Row
  {
    int secondLeft;
    bool replaced;
  };
  for (const Row& row : {Row{1920, true}, Row{2000, false}})
  {
    SCOPED_TRACE(row.secondLeft);
    AdtAdapter a;
    // Has to agree with the "GPU-0x5" below, since old and new screens are matched by GPU and
    // connection.
    a.id = 5;
    a.sls = true;
    a.rows = 1;
    a.columns = 2;
    a.targets = {adtTarget(1, 0), adtTarget(2, 0)};
    // A second left edge of 1920 fills 0 to 3840 exactly. With 2000 there is a gap of 80 pixels
    // and the right edge reaches 3920, so the two no longer tile the shared rectangle.
    a.offsets = {adtOffset(0, 1, 0, 0, 0, 1920, 1080), adtOffset(0, 2, 0, row.secondLeft, 0, 1920, 1080)};
    library.adapters = {a};
    ScreenInfo first;
    first.gpu = "GPU-0x5";
    first.connection = "DFP-1";
    first.geometry = {0, 0, 3840, 1080};
    ScreenInfo second = first;
    second.connection = "DFP-2";
    ScreenInfo other = first;
    other.gpu = "GPU-1";
    other.geometry = {5000, 0, 6000, 1000};
    QList<ScreenInfo> screens{other, first, second};
    ASSERT_TRUE(detect(screens));
    ASSERT_EQ(screens.size(), 3);
    EXPECT_EQ(screens[0].gpu, "GPU-1");
    if (row.replaced)
    {
      EXPECT_EQ(screens[1].geometry, (Geometry{0, 0, 1920, 1080}));
      EXPECT_EQ(screens[2].geometry, (Geometry{1920, 0, 3840, 1080}));
      EXPECT_EQ(screens[2].connection, "DFP-2");
    }
    else
    {
      // The old entries stay and the newly found ones are dropped, so the list does not grow to
      // five.
      EXPECT_EQ(screens[1].geometry, (Geometry{0, 0, 3840, 1080}));
      EXPECT_EQ(screens[2].geometry, (Geometry{0, 0, 3840, 1080}));
    }
    // Numbering runs over the whole list, including the screen of the other GPU.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(screens[i].number, i + 1);
  }
}

TEST_F(ScreenDetectorAMDTest, ErrorTexts)
{
  // Codes with a known text name the ADL function; for the others, such as -13 or a positive
  // result, the message has the bare number and no function name.
  const std::pair<int, const char*> rows[] = {
    {-1, "ScreenDetectorAMD::detect # ADL_Adapter_Active_Get: Generic error (-1)"},
    {-2, "ScreenDetectorAMD::detect # ADL_Adapter_Active_Get: ADL not initialized (-2)"},
    {-8, "ScreenDetectorAMD::detect # ADL_Adapter_Active_Get: Function not supported (-8)"},
    {-12, "ScreenDetectorAMD::detect # ADL_Adapter_Active_Get: Resource conflict (-12)"},
    {-13, "ScreenDetectorAMD::detect # Error -13"},
    {1, "ScreenDetectorAMD::detect # Error 1"},
  };
  for (const auto& [result, text] : rows)
  {
    log.clear();
    EXPECT_FALSE(Glimra::ScreenDetectorAMD::report("ADL_Adapter_Active_Get", result));
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList{text});
  }
  log.clear();
  // Only 0 is a success, and it logs nothing.
  EXPECT_TRUE(Glimra::ScreenDetectorAMD::report("ADL_Adapter_Active_Get", 0));
  EXPECT_TRUE(log.texts().isEmpty());

  // A positive result from the adapter count is a failure too.
  library.adapters = {adtGrid(5760, 2160, 0, 6)};
  library.countResult = 1;
  QList<ScreenInfo> screens;
  EXPECT_FALSE(detect(screens));
  EXPECT_TRUE(screens.isEmpty());
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "ScreenDetectorAMD::detect # Error 1"));
}

TEST_F(ScreenDetectorAMDTest, DisplaysWithoutTheirGridPlaceAreSkipped)
{
  AdtAdapter nativeWithoutTarget = adtGrid(3840, 1080, 0, 1);
  nativeWithoutTarget.rows = nativeWithoutTarget.columns = 1;
  // One target in a 1 x 1 grid passes the size check, but the grid place is given to display 9, so
  // display 0 finds none.
  nativeWithoutTarget.slsTargets[0].displayTarget.displayID.iDisplayLogicalIndex = 9;
  AdtAdapter bezelWithoutOffset = nativeWithoutTarget;
  bezelWithoutOffset.index = 1;
  // Without a native mode the bezel mode decides the layout, which leads to the other warning.
  bezelWithoutOffset.native.clear();
  A::ADLBezelTransientMode b;
  b.iSLSModeIndex = 2;
  b.displayMode = adtMode(0, 0, 0, 3840, 1080, 0);
  bezelWithoutOffset.bezel = {b};
  // The offset is for bezel mode 5 while the mode in use is 2.
  bezelWithoutOffset.offsets = {adtOffset(1, 0, 5, 0, 0, 1920, 1080)};
  library.adapters = {nativeWithoutTarget, bezelWithoutOffset};
  QList<ScreenInfo> screens;
  EXPECT_TRUE(detect(screens));
  EXPECT_TRUE(screens.isEmpty());
  // Compares the complete list of warnings, in adapter order.
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING),
            (QStringList{"ScreenDetectorAMD::detect # display 0 has no place in the SLS grid",
                         "ScreenDetectorAMD::detect # display 0 has no bezel offset"}));
}

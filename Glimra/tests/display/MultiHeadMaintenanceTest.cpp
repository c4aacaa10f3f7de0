/*
 * Checks the operations that rework a whole layout: creating a default one, filling in missing
 * places from the desktop, merging another layout and removing contained areas. The fixture
 * replaces the desktop with two fixed screens, so expected pixels can be worked out by hand, while
 * tests outside it run in a process that has no desktop. Layouts are compared through their saved
 * XML where a call must leave them untouched. The last test starts a separate GUI program, because
 * real screens need a GUI application.
 */
#include <Glimra/display/DesktopScreens.hpp>
#include <Glimra/display/MultiHead.hpp>

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <gtest/gtest.h>

namespace
{
  // Two screens side by side, the primary one with a task bar at the bottom.
  class MultiHeadMaintenanceDesktop : public ::testing::Test
  {
  protected:
    // The override is state shared by the whole process. TearDown has to clear it, or tests that
    // expect no desktop would see these screens.
    void SetUp() override
    {
      // Each pair is the full geometry followed by the available part: 1080 - 1040 leaves 40
      // pixels for the bar, and the second screen also loses 40.
      Glimra::DesktopScreens::setOverride(
        {{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040)}, {QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 984)}});
    }
    void TearDown() override { Glimra::DesktopScreens::clearOverride(); }
  };

  // The returned reference stays valid after the move, because ownership passes to the layout
  // while the window object itself stays where it is.
  Glimra::MultiHead::Window& maintenanceAddWindow(Glimra::MultiHead& layout, const char* name)
  {
    auto window = std::make_unique<Glimra::MultiHead::Window>();
    window->setName(name);
    window->setFrameless(false);
    Glimra::MultiHead::Window& ref = *window;
    layout.addWindow(std::move(window));
    return ref;
  }

  // The saved form serves as a fingerprint: equal bytes mean that nothing which gets saved has
  // changed.
  QByteArray maintenanceBytes(const Glimra::MultiHead& layout)
  {
    QByteArray xml;
    EXPECT_TRUE(layout.saveToMemoryXML(xml));
    return xml;
  }
} // namespace

TEST(MultiHeadMaintenance, CreateFullHDConfig)
{
  Glimra::MultiHead layout;
  layout.createFullHDConfig();
  ASSERT_EQ(layout.windowCount(), 1u);
  const Glimra::MultiHead::Window& w = layout.window(0);
  EXPECT_EQ(w.owner(), &layout);
  EXPECT_EQ(w.size().x, 1920);
  EXPECT_EQ(w.size().y, 1080);
  ASSERT_EQ(w.areaCount(), 1u);
  EXPECT_EQ(w.area(0).size().width, 1920);
  EXPECT_EQ(w.area(0).location().x, 0);
  const Geomi::RectT<float> b = w.area(0).graphicsBounds();
  EXPECT_EQ(b.low.x, 0.0f);
  EXPECT_EQ(b.high.x, 1920.0f);
  EXPECT_EQ(b.high.y, 1080.0f);
}

// Each window sets a different part of its place. autoFillValues has to complete the rest and
// leave what was set alone.
TEST_F(MultiHeadMaintenanceDesktop, WindowsGetPlacesFromTheDesktop)
{
  Glimra::MultiHead layout;
  Glimra::MultiHead::Window& open = maintenanceAddWindow(layout, "open");
  Glimra::MultiHead::Window& placed = maintenanceAddWindow(layout, "placed");
  placed.setLocation(Geomi::Vector2T<int>(2000, 100));
  Glimra::MultiHead::Window& edge = maintenanceAddWindow(layout, "edge");
  edge.setLocation(Geomi::Vector2T<int>(3000, 900));
  Glimra::MultiHead::Window& sized = maintenanceAddWindow(layout, "sized");
  sized.setSize(Geomi::Vector2T<int>(800, 600));
  Glimra::MultiHead::Window& full = maintenanceAddWindow(layout, "full");
  full.setFullscreen(true);

  layout.autoFillValues();
  // 80 % of the primary screen's available area, centred on it.
  EXPECT_EQ(open.size().x, 1536);
  EXPECT_EQ(open.size().y, 832);
  // (1920 - 1536) / 2 = 192 and (1040 - 832) / 2 = 104; the height is that of the available area,
  // without the task bar.
  EXPECT_EQ(open.location().x, 192);
  EXPECT_EQ(open.location().y, 104);
  // Ends 10 % of the screen before the available area's right and bottom edges.
  EXPECT_EQ(placed.size().x, 3200 - 128 - 2000);
  // The location picks the second screen, with 984 available rows: 984 - 98.4 - 100 = 785.6, cut
  // to 785.
  EXPECT_EQ(placed.size().y, 785);
  // ... but keeps at least half the screen.
  EXPECT_EQ(edge.size().x, 640);
  EXPECT_EQ(edge.size().y, 492);
  // A given size is kept and only centred: (1920 - 800) / 2 = 560 and (1040 - 600) / 2 = 220.
  EXPECT_EQ(sized.location().x, 560);
  EXPECT_EQ(sized.location().y, 220);
  // Fullscreen takes the full geometry, so the height is 1080 and the task bar is covered.
  EXPECT_EQ(full.size().x, 1920);
  EXPECT_EQ(full.size().y, 1080);
  EXPECT_EQ(full.location().x, 0);
  EXPECT_EQ(full.location().y, 0);
}

TEST_F(MultiHeadMaintenanceDesktop, AWindowWithoutAreasGetsOneAndASecondCallChangesNothing)
{
  Glimra::MultiHead layout;
  Glimra::MultiHead::Window& w = maintenanceAddWindow(layout, "w");
  w.setLocation(Geomi::Vector2T<int>(300, 200));
  w.setSize(Geomi::Vector2T<int>(640, 480));
  int events = 0;
  // Counts notifications: the whole fill-in must raise one, however many values it sets, and a
  // call that changes nothing must raise none.
  layout.eventAddListener("graphics-bounds-changed", [&events] { ++events; });
  layout.autoFillValues();
  EXPECT_EQ(events, 1);
  ASSERT_EQ(w.areaCount(), 1u);
  const Glimra::MultiHead::Area& a = w.area(0);
  EXPECT_EQ(a.name(), "Area");
  EXPECT_EQ(a.size().width, 640);
  EXPECT_EQ(a.size().height, 480);
  // The new area starts at the graphics origin although its window is at (300, 200).
  EXPECT_EQ(a.graphicsLocation(false).x, 0.0f);
  EXPECT_EQ(a.graphicsLocation(false).y, 0.0f);
  EXPECT_EQ(a.graphicsSize(false).width, 640.0f);
  // The area is also registered under its name as an attribute of the window, and both routes must
  // lead to the same object.
  EXPECT_EQ(w.attribute("Area"), &a);

  const QByteArray before = maintenanceBytes(layout);
  events = 0;
  layout.autoFillValues();
  EXPECT_EQ(events, 0);
  EXPECT_EQ(maintenanceBytes(layout).toStdString(), before.toStdString());
}

TEST_F(MultiHeadMaintenanceDesktop, ExistingAreasKeepOrTakeTheirGraphicsLocation)
{
  Glimra::MultiHead layout;
  Glimra::MultiHead::Window& w = maintenanceAddWindow(layout, "w");
  w.setLocation(Geomi::Vector2T<int>(300, 200));
  w.setSize(Geomi::Vector2T<int>(640, 480));
  auto kept = std::make_unique<Glimra::MultiHead::Area>();
  kept->setName("kept");
  // A graphics location that was set must survive, while the size left open is taken from the
  // window.
  kept->setGraphicsLocation(Geomi::Vector2T<float>(7, 9));
  w.addArea(std::move(kept));
  auto open = std::make_unique<Glimra::MultiHead::Area>();
  open->setName("open");
  open->setSize(Geomi::SizeT<int>(320, 240));
  w.addArea(std::move(open));
  layout.autoFillValues();
  EXPECT_EQ(w.area(0).graphicsLocation(false).x, 7.0f);
  EXPECT_EQ(w.area(0).size().width, 640);
  // This area has no graphics location, so it takes the window's desktop location. Its graphics
  // size follows its own 320 pixels and not the window's 640.
  EXPECT_EQ(w.area(1).graphicsLocation(false).x, 300.0f);
  EXPECT_EQ(w.area(1).graphicsLocation(false).y, 200.0f);
  EXPECT_EQ(w.area(1).graphicsSize(false).width, 320.0f);
}

// Without a desktop the window pass is skipped; the areas are still made.
TEST(MultiHeadMaintenance, WithoutADesktopOnlyAreasAreFilledIn)
{
  // Guards the premise of the test: an override left behind by another test would make the checks
  // below meaningless.
  ASSERT_FALSE(Glimra::DesktopScreens::current().has_value());
  Glimra::MultiHead layout;
  Glimra::MultiHead::Window& w = maintenanceAddWindow(layout, "w");
  w.setLocation(Geomi::Vector2T<int>(50, 60));
  layout.autoFillValues();
  // 100 is the default. The next check shows that it was not written as a user value, so a later
  // call with a desktop can still fill it in.
  EXPECT_EQ(w.size().x, 100);
  EXPECT_FALSE(w.sizeAttribute().isValueDefinedOnLayer(Attrix::Attribute::USER));
  ASSERT_EQ(w.areaCount(), 1u);
  // Here the new area takes the window's location, unlike the area made with a desktop above,
  // which starts at (0, 0).
  EXPECT_EQ(w.area(0).graphicsLocation(false).x, 50.0f);
  EXPECT_EQ(w.area(0).graphicsLocation(false).y, 60.0f);
}

// Windows and areas are matched by name. A match is updated in place, so pointers to it stay
// valid; a window missing from the source is removed, and one missing from the target is added
// with the target as its owner.
TEST(MultiHeadMaintenance, MergeKeepsMatchingObjects)
{
  Glimra::MultiHead target;
  Glimra::MultiHead::Window& a = maintenanceAddWindow(target, "a");
  auto area = std::make_unique<Glimra::MultiHead::Area>();
  area->setName("main");
  // Taken before the move, so that the check after the merge can compare object identity and not
  // just content.
  Glimra::MultiHead::Area* keptArea = area.get();
  a.addArea(std::move(area));
  maintenanceAddWindow(target, "b");

  Glimra::MultiHead source;
  source.setDpi(120.0f);
  Glimra::MultiHead::Window& otherA = maintenanceAddWindow(source, "a");
  otherA.setSize(Geomi::Vector2T<int>(1280, 720));
  auto otherArea = std::make_unique<Glimra::MultiHead::Area>();
  otherArea->setName("main");
  otherArea->setGraphicsGeometry(10, 20, 30, 40);
  otherA.addArea(std::move(otherArea));
  auto out = std::make_unique<Glimra::MultiHead::Output>();
  out->setOutputType("ndi-output");
  out->setSourceName("stream");
  otherA.addOutput(std::move(out));
  Glimra::MultiHead::Window& otherC = maintenanceAddWindow(source, "c");
  otherC.setLocation(Geomi::Vector2T<int>(5, 6));
  // Taken before the merge to show at the end that the source was only read.
  const QByteArray sourceBefore = maintenanceBytes(source);

  target.mergeConfiguration(source);
  ASSERT_EQ(target.windowCount(), 2u);
  EXPECT_EQ(&target.window(0), &a);
  EXPECT_EQ(target.window(0).name(), "a");
  EXPECT_EQ(target.window(1).name(), "c");
  EXPECT_EQ(target.window(1).owner(), &target);
  EXPECT_EQ(target.window(1).location().x, 5);
  EXPECT_EQ(a.size().x, 1280);
  ASSERT_EQ(a.areaCount(), 1u);
  EXPECT_EQ(&a.area(0), keptArea);
  EXPECT_EQ(keptArea->graphicsBounds().low.y, 20.0f);
  ASSERT_EQ(a.outputCount(), 1u);
  EXPECT_EQ(a.output(0).sourceName(), "stream");
  // The removed window must also be gone from the attributes, not just from the window list.
  EXPECT_EQ(target.attribute("b"), nullptr);
  EXPECT_FLOAT_EQ(target.dpi(), 120.0f);
  EXPECT_EQ(maintenanceBytes(source).toStdString(), sourceBefore.toStdString());
}

// An area goes only if another area of the same window contains it and is larger. Here inner spans
// 10 to 60 inside outer's 0 to 100 and goes. The twins are equal and both stay, overlap reaches
// from 90 to 140 and stays, and small stays because outer belongs to a different window.
TEST(MultiHeadMaintenance, RemoveDuplicateAreas)
{
  Glimra::MultiHead layout;
  auto addArea = [](Glimra::MultiHead::Window& w, const char* name, int x, int y, int wd, int ht) {
    auto area = std::make_unique<Glimra::MultiHead::Area>();
    area->setName(name);
    area->setGeometry(x, y, wd, ht, false);
    w.addArea(std::move(area));
  };
  Glimra::MultiHead::Window& w = maintenanceAddWindow(layout, "w");
  addArea(w, "inner", 10, 10, 50, 50);
  addArea(w, "outer", 0, 0, 100, 100);
  addArea(w, "twin1", 200, 0, 40, 40);
  addArea(w, "twin2", 200, 0, 40, 40);
  addArea(w, "overlap", 90, 90, 50, 50);
  Glimra::MultiHead::Window& other = maintenanceAddWindow(layout, "other");
  addArea(other, "small", 10, 10, 5, 5);
  layout.removeDuplicateAreas();
  QList<QByteArray> names;
  for (size_t i = 0; i < w.areaCount(); ++i)
    names << w.area(i).name();
  EXPECT_EQ(names, QList<QByteArray>({"outer", "twin1", "twin2", "overlap"}));
  EXPECT_EQ(w.attribute("inner"), nullptr);
  EXPECT_EQ(other.areaCount(), 1u);
}

// The desktop of a real GUI application on the offscreen platform: one
// screen, and a window with nothing set gets 80 % of it, centred.
TEST(MultiHeadMaintenance, FillsInFromAGuiApplicationsScreens)
{
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The offscreen platform gives the child a screen on machines without a display.
  env.insert("QT_QPA_PLATFORM", "offscreen");
  QProcess child;
  child.setProcessEnvironment(env);
  child.start(QString(GLIMRA_DISPLAY_CHILD), QStringList());
  // Waits at most 60 seconds, so a child that hangs fails the test.
  ASSERT_TRUE(child.waitForFinished(60000));
  const QString out = QString::fromUtf8(child.readAllStandardOutput());
  ASSERT_EQ(child.exitCode(), 0) << out.toStdString() << child.readAllStandardError().toStdString();
  const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
  // One line each for the screen, the window and the areas; a second screen would add a line and
  // fail here.
  ASSERT_EQ(lines.size(), 3) << out.toStdString();
  const QStringList screen = lines[0].split(' ');
  ASSERT_EQ(screen.size(), 10) << out.toStdString();
  // After the split, fields 1 to 4 hold the geometry, field 5 the word "available" and fields 6 to
  // 9 the available rectangle, whose width and height are 8 and 9.
  const int w = screen[8].toInt(), h = screen[9].toInt();
  ASSERT_GT(w, 0);
  ASSERT_GT(h, 0);
  const int x = screen[6].toInt(), y = screen[7].toInt();
  // The size is rounded first and the centring below uses the rounded size; doing it in the other
  // order could be off by one pixel.
  const int ww = qRound(w * 0.8), wh = qRound(h * 0.8);
  EXPECT_EQ(lines[1], QString("window %1 %2 %3 %4")
                        .arg(qRound(x + w * 0.5 - ww * 0.5))
                        .arg(qRound(y + h * 0.5 - wh * 0.5))
                        .arg(ww)
                        .arg(wh));
  // The area made for the window starts at graphics x = 0 and is as wide as the window.
  EXPECT_EQ(lines[2], QString("areas 1 graphics 0 %1").arg(ww));
}

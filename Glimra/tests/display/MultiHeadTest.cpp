/*
 * Exercises the MultiHead layout and its windows, areas and outputs through reading and writing
 * XML, default values, change events, index lookup and geometry edits. Layouts come from a golden
 * file, from XML strings in the test, or from parts built in code and moved into their owner with
 * std::move. Each test builds its own objects, so the tests depend on no order. Where messages
 * matter, a LogCapture is created before the load, because warnings are raised while the XML is
 * parsed.
 */
#include <Glimra/display/GLKeyStone.hpp>
#include <Glimra/display/MultiHead.hpp>
#include <Glimra/display/SeamBlend.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Attrix/Attribute.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace
{
  // GLIMRA_TEST_DATA_DIR has to be a string literal, since it is joined to "/display/" at compile
  // time inside QStringLiteral.
  QString layoutDataPath(const char* file)
  {
    return QStringLiteral(GLIMRA_TEST_DATA_DIR "/display/") + QLatin1String(file);
  }

  // A failed save marks the running test as failed but still returns the bytes. ASSERT_TRUE cannot
  // be used here, because it needs a function returning void.
  QByteArray layoutBytes(const Glimra::MultiHead& layout)
  {
    QByteArray xml;
    EXPECT_TRUE(layout.saveToMemoryXML(xml));
    return xml;
  }

  // Sets the name and the graphics rectangle and leaves the pixel size at its default. The result
  // can go straight into addArea, which takes over ownership.
  std::unique_ptr<Glimra::MultiHead::Area> layoutArea(const QByteArray& name, float gx, float gy, float gw, float gh)
  {
    auto area = std::make_unique<Glimra::MultiHead::Area>();
    area->setName(name);
    area->setGraphicsLocation(Geomi::Vector2T<float>(gx, gy));
    area->setGraphicsSize(Geomi::SizeT<float>(gw, gh));
    return area;
  }
} // namespace

// The golden layout: two windows side by side, one area each with seams,
// keystone corners and an NDI output. Reading it and writing it gives the
// same bytes, and reading the written form back gives the same layout.
TEST(MultiHeadLayout, GoldenFileReadsWritesAndReadsBackEqual)
{
  // The file is read raw, without QIODevice::Text, so line endings count in the byte comparison
  // further down.
  QFile file(layoutDataPath("wall-layout.xml"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray golden = file.readAll();

  // This one capture spans both loads and the save, so the last check of the test covers warnings
  // from all three.
  TestSupport::LogCapture log;
  Glimra::MultiHead layout;
  ASSERT_TRUE(layout.loadFromFileXML(layoutDataPath("wall-layout.xml"))) << log.texts().join('\n').toStdString();
  EXPECT_EQ(layout.name(), "wall");
  EXPECT_FLOAT_EQ(layout.dpi(), 96.5f);
  EXPECT_TRUE(layout.isVSyncEnabled());
  EXPECT_EQ(layout.textureUploadMethod(), Glimra::METHOD_BUFFER_MAP_NOSYNC);
  EXPECT_EQ(layout.seamBlendMode(), Glimra::MultiHead::SEAM_BLEND_ON);
  // ASSERT rather than EXPECT: the window lookup ends the process on an index past the end, which
  // would take the remaining tests with it.
  ASSERT_EQ(layout.windowCount(), 2u);
  const Glimra::MultiHead::Window& right = layout.window(1);
  EXPECT_EQ(right.name(), "right");
  EXPECT_EQ(right.location().x, 1920);
  EXPECT_FALSE(right.frameless());
  EXPECT_FALSE(right.stayOnTop()); // follows "frameless" on the default layer
  EXPECT_EQ(right.screenNumber(), 1);
  ASSERT_EQ(right.areaCount(), 1u);
  EXPECT_EQ(right.area(0).name(), "main");
  // The graphics rectangle starts at 1880 while the window stands at x 1920, so a mix-up of
  // graphics and window coordinates would show here.
  EXPECT_FLOAT_EQ(right.area(0).graphicsBounds().low.x, 1880.0f);
  EXPECT_FLOAT_EQ(right.area(0).seamBlackLevel(), 0.02f);
  EXPECT_FLOAT_EQ(right.area(0).seamBlendGammaRGB().y, 2.4f);
  EXPECT_FLOAT_EQ(right.area(0).keyStone().vertex(2).x, 0.95f);
  // The keystone's matrix follows the corners read.
  const Geomi::Vector4T<float> corner =
    Glimra::GLKeyStone::projectCorrected(right.area(0).keyStone().matrix(), Geomi::Vector2T<float>(1, 1));
  // Vertex 2 belongs to the corner (1, 1). Projecting that corner through the matrix must land on
  // the vertex read, x 0.95, with a small tolerance for float rounding.
  EXPECT_NEAR(corner.x, 0.95f, 1e-6);
  EXPECT_NEAR(corner.y, 0.98f, 1e-6);
  ASSERT_EQ(right.outputCount(), 1u);
  EXPECT_EQ(right.output(0).outputType(), "ndi-output");
  EXPECT_EQ(right.output(0).sourceName(), "Wall right");
  EXPECT_FALSE(right.output(0).audio());
  // Values that come from a file do not count as edits.
  EXPECT_FALSE(layout.isEdited());

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString written = dir.filePath("written.xml");
  ASSERT_TRUE(layout.saveToFileXML(written));
  QFile writtenFile(written);
  ASSERT_TRUE(writtenFile.open(QIODevice::ReadOnly));
  // This holds as long as element order, number format and whitespace of the writer match the
  // golden file. The conversion to std::string makes a mismatch print as readable text.
  EXPECT_EQ(writtenFile.readAll().toStdString(), golden.toStdString());

  Glimra::MultiHead back;
  ASSERT_TRUE(back.loadFromFileXML(written));
  // A second, fresh layout does the reading, so nothing left over in the first can hide a value
  // lost on the way. The two are compared through their written bytes.
  EXPECT_EQ(layoutBytes(back).toStdString(), golden.toStdString());
  EXPECT_TRUE(log.texts(Torvik::Trace::WARNING).isEmpty()) << log.texts().join('\n').toStdString();
}

TEST(MultiHeadLayout, Defaults)
{
  Glimra::MultiHead layout;
  EXPECT_EQ(layout.windowCount(), 0u);
  EXPECT_EQ(layout.textureUploadMethod(), Glimra::METHOD_BUFFER_MAP);
  EXPECT_EQ(layout.textureUploadMethod(), 2);
  EXPECT_TRUE(layout.isAsyncTextureUploadEnabled());
  // Zero is the mode that reads as "auto" below. The numbers matter because a file may give the
  // mode as a number, as "2" for off, so renumbering the enum would change what stored layouts
  // mean.
  EXPECT_EQ(layout.seamBlendMode(), 0);
  EXPECT_FLOAT_EQ(layout.dpi(), 40.053f);
  EXPECT_EQ(layout.attribute("seam-blend")->asString(), "auto");
  EXPECT_EQ(layout.attribute("texture-upload-method")->type(), "enum:Glimra::TextureGL::UploadMethod");
  // The same string stands as the type attribute of the seam-blend element in the enum test below.
  EXPECT_EQ(layout.attribute("seam-blend")->type(), "enum:Glimra::MultiHead::SeamBlendMode");

  Glimra::MultiHead::Window window;
  EXPECT_EQ(window.size().x, 100);
  EXPECT_EQ(window.size().y, 100);
  EXPECT_EQ(window.location().x, 0);
  EXPECT_TRUE(window.frameless());
  EXPECT_TRUE(window.stayOnTop());
  EXPECT_TRUE(window.bypassWindowManager());
  EXPECT_EQ(window.fsaaSamples(), -1);
  // A virtual window is put back to this same -1, even when its XML asks for another screen.
  EXPECT_EQ(window.screenNumber(), -1);
  EXPECT_EQ(window.type(), "window");

  Glimra::MultiHead::Area area;
  EXPECT_FLOAT_EQ(area.graphicsBounds().low.x, 0.0f);
  // Location 0 plus the default size 100. A default area therefore covers a default window of 100
  // by 100 exactly, which the resize test builds on.
  EXPECT_FLOAT_EQ(area.graphicsBounds().high.y, 100.0f);
  EXPECT_EQ(area.method(), 1);
  EXPECT_EQ(area.type(), "area");

  Glimra::MultiHead::Output output;
  EXPECT_TRUE(output.audio());
  EXPECT_TRUE(output.name().isEmpty());
}

TEST(MultiHeadLayout, FramelessDrivesItsDependantsUnlessSet)
{
  Glimra::MultiHead::Window window;
  // A value set on the USER layer cuts the tie to frameless. Turning frameless off then takes
  // stayOnTop with it but leaves this attribute at 1.
  window.attribute("bypass-window-manager")->set(1, Attrix::Attribute::USER);
  window.setFrameless(false);
  EXPECT_FALSE(window.stayOnTop());
  EXPECT_TRUE(window.bypassWindowManager());
  window.setFrameless(true);
  EXPECT_TRUE(window.stayOnTop());

  // The attribute key is spelled "resizeable" and the accessor resizable(). Both reach the same
  // value.
  window.attribute("resizeable")->set(1, Attrix::Attribute::USER);
  EXPECT_TRUE(window.resizable());
}

// The seam-blend mode reads a number of its table or a name in any case;
// anything else fails the read and keeps the value.
TEST(MultiHeadLayout, EnumReadingsAndRefusals)
{
  struct Row
  {
    const char* text;
    bool ok;
    int value;
  };
  // In the refused rows the value 1 is the starting mode that was kept. In the "On" row it is the
  // value read, so there the ok column tells the two cases apart.
  const Row rows[] = {{"OFF", true, 2}, {"off", true, 2},   {"2", true, 2},
                      {"7", false, 1},  {"none", false, 1}, {"On", true, 1}};
  for (const Row& row : rows)
  {
    Glimra::MultiHead layout;
    // Starts from ON (1) and not from the default 0, so a refused read that fell back to the
    // default would be noticed.
    layout.setSeamBlendMode(Glimra::MultiHead::SEAM_BLEND_ON);
    const QByteArray xml =
      QByteArray("<l><seam-blend type=\"enum:Glimra::MultiHead::SeamBlendMode\">") + row.text + "</seam-blend></l>";
    TestSupport::LogCapture log;
    EXPECT_EQ(layout.loadFromMemoryXML(xml), row.ok) << row.text;
    EXPECT_EQ(int(layout.seamBlendMode()), row.value) << row.text;
  }
  Glimra::MultiHead layout;
  // The range check also applies when an attribute is set directly: 9 is refused with false and
  // the default stays.
  EXPECT_FALSE(layout.attribute("texture-upload-method")->set(9, Attrix::Attribute::USER));
  EXPECT_EQ(layout.textureUploadMethod(), Glimra::METHOD_BUFFER_MAP);
}

TEST(MultiHeadLayout, VirtualWindowWarnsAndForcesItsSettings)
{
  // Both settings ask for something a virtual window does not take. The load still succeeds, and
  // the values are overridden with a warning for each.
  const QByteArray xml = "<l><v type=\"window\"><virtual>1</virtual><fullscreen>1</fullscreen>"
                         "<screennumber>2</screennumber></v></l>";
  TestSupport::LogCapture log;
  Glimra::MultiHead layout;
  ASSERT_TRUE(layout.loadFromMemoryXML(xml));
  ASSERT_EQ(layout.windowCount(), 1u);
  const Glimra::MultiHead::Window& w = layout.window(0);
  EXPECT_TRUE(w.isVirtual());
  EXPECT_FALSE(w.fullscreen());
  EXPECT_EQ(w.screenNumber(), -1);
  // The XML says nothing about direct rendering. It reads false with no warning, as the complete
  // list below shows.
  EXPECT_FALSE(w.directRendering());
  const QStringList warnings = log.texts(Torvik::Trace::WARNING);
  // Comparing the whole list pins the order of the messages and rules out further ones.
  EXPECT_EQ(warnings, QStringList({"MultiHead::Window::deserialize # 'fullscreen' is ignored on virtual window v",
                                   "MultiHead::Window::deserialize # 'screennumber' is ignored on virtual window v"}))
    << warnings.join('\n').toStdString();
}

TEST(MultiHeadLayout, WindowChildElements)
{
  // Covers three kinds of child: an output type that is not supported, an element without a type,
  // and a usable output with a setting of its own. The stray element sits one level up, so the
  // layout's reader reports it and not the window's.
  const QByteArray xml = "<l><w type=\"window\"><displaynumber>3</displaynumber>"
                         "<cam type=\"video-output\"/><plain/><o type=\"ndi-output\"><framerate>30</framerate></o>"
                         "</w><stray/></l>";
  TestSupport::LogCapture log;
  Glimra::MultiHead layout;
  ASSERT_TRUE(layout.loadFromMemoryXML(xml));
  ASSERT_EQ(layout.windowCount(), 1u);
  ASSERT_EQ(layout.window(0).outputCount(), 1u);
  EXPECT_EQ(layout.window(0).output(0).framerate(), 30);
  // Warnings follow document order. None of them makes the load fail.
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING),
            QStringList({"MultiHead::Window::readElement # Unsupported output type 'video-output' in element cam, "
                         "ignoring",
                         "MultiHead::Window::readElement # Ignoring unknown element plain",
                         "MultiHead::readElement # Ignoring unknown element stray"}))
    << log.texts().join('\n').toStdString();
}

TEST(MultiHeadLayout, OutputsAreNamedAndAnUntypedOneIsSkippedOnReRead)
{
  Glimra::MultiHead layout;
  auto w = std::make_unique<Glimra::MultiHead::Window>();
  w->setName("w");
  for (int i = 0; i < 3; ++i)
  {
    auto out = std::make_unique<Glimra::MultiHead::Output>();
    // The third output stays without a type, so it is written as the bare element <output3/>. On
    // reading back nothing marks it as an output, and it is skipped.
    if (i < 2)
      out->setOutputType("ndi-output");
    w->addOutput(std::move(out));
  }
  // Outputs added without a name get one from addOutput: the first is plain "output", later ones
  // count from 2. This is checked before the window is moved into the layout, after which w is
  // null.
  EXPECT_EQ(w->output(0).name(), "output");
  EXPECT_EQ(w->output(1).name(), "output2");
  EXPECT_EQ(w->output(2).name(), "output3");
  layout.addWindow(std::move(w));
  const QByteArray xml = layoutBytes(layout);
  EXPECT_TRUE(xml.contains("<output3/>")) << xml.toStdString();

  TestSupport::LogCapture log;
  Glimra::MultiHead back;
  ASSERT_TRUE(back.loadFromMemoryXML(xml));
  ASSERT_EQ(back.windowCount(), 1u);
  EXPECT_EQ(back.window(0).outputCount(), 2u);
  EXPECT_TRUE(
    log.contains(Torvik::Trace::WARNING, "MultiHead::Window::readElement # Ignoring unknown element output3"));
}

TEST(MultiHeadLayout, ResizeEventMovesASingleFullArea)
{
  Glimra::MultiHead::Window one;
  auto a = std::make_unique<Glimra::MultiHead::Area>();
  one.addArea(std::move(a));
  // The only area matches the window's 100 by 100, so the resize carries over to both its pixel
  // size and its graphics size.
  one.resizeEvent(Geomi::SizeT<int>(640, 480));
  EXPECT_EQ(one.size().x, 640);
  EXPECT_EQ(one.area(0).size().width, 640);
  EXPECT_EQ(one.area(0).size().height, 480);
  EXPECT_FLOAT_EQ(one.area(0).graphicsSize(false).width, 640.0f);

  Glimra::MultiHead::Window two;
  two.addArea(std::make_unique<Glimra::MultiHead::Area>());
  two.addArea(std::make_unique<Glimra::MultiHead::Area>());
  // With two areas the window alone takes the new size, and the areas keep their 100.
  two.resizeEvent(Geomi::SizeT<int>(640, 480));
  EXPECT_EQ(two.size().x, 640);
  EXPECT_EQ(two.area(0).size().width, 100);
  EXPECT_FLOAT_EQ(two.area(1).graphicsSize(false).width, 100.0f);
}

TEST(MultiHeadLayout, EventsReachTheOwner)
{
  Glimra::MultiHead layout;
  int bounds = 0, seams = 0;
  layout.eventAddListener("graphics-bounds-changed", [&bounds] { ++bounds; });
  layout.eventAddListener("seam-blend-changed", [&seams] { ++seams; });
  // Building the whole configuration raises a single bounds event, not one per step.
  layout.createFullHDConfig();
  EXPECT_EQ(bounds, 1);
  // A seam change on an area travels up to the layout and raises both events: bounds goes from 1
  // to 2, seams from 0 to 1. The mode change after it touches seams alone.
  layout.window(0).area(0).setSeams(Geomi::Vector4T<float>(0, 10, 0, 0));
  EXPECT_EQ(bounds, 2);
  EXPECT_EQ(seams, 1);
  layout.setSeamBlendMode(Glimra::MultiHead::SEAM_BLEND_OFF);
  EXPECT_EQ(seams, 2);
  // An index past the end is ignored and raises nothing, so the final bounds count is 3 and not 4.
  layout.window(0).removeArea(5);
  EXPECT_EQ(layout.areaCount(), 1u);
  layout.window(0).deleteAreas();
  EXPECT_EQ(bounds, 3);
}

TEST(MultiHeadLayout, AreaIndexing)
{
  Glimra::MultiHead layout;
  for (int i = 0; i < 2; ++i)
  {
    auto w = std::make_unique<Glimra::MultiHead::Window>();
    w->setName(QByteArray("w") + QByteArray::number(i));
    w->addArea(layoutArea("a", 0, 0, 10, 10));
    w->addArea(layoutArea("b", 10, 0, 10, 10));
    layout.addWindow(std::move(w));
  }
  Glimra::MultiHead::Window* window = nullptr;
  // Areas are numbered through all windows in order. Index 3 passes the two areas of window 0 and
  // leaves 3 - 2 = 1, the second area of window 1. Addresses are compared, so a copy would fail.
  EXPECT_EQ(&layout.area(3, &window), &layout.window(1).area(1));
  EXPECT_EQ(window, &layout.window(1));
  // Cleared so that the pointer from the previous lookup cannot pass for a result. Index 4 is one
  // past the last area: the lookup falls back to the very first area and reports no window.
  window = nullptr;
  EXPECT_EQ(&layout.area(4, &window), &layout.window(0).area(0));
  EXPECT_EQ(window, nullptr);
}

// A layout without areas has no area to give: the lookup ends the process
// with the window lookup's error instead of reading past a vector.
TEST(MultiHeadLayoutDeathTest, AreaOfALayoutWithoutAreasIsFatal)
{
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The layout is built inside the statement, so it exists in the child process alone. Its single
  // window has no areas, and the lookup goes on to window index 1, one past the end.
  EXPECT_DEATH(
    {
      Glimra::MultiHead layout;
      layout.addWindow(std::make_unique<Glimra::MultiHead::Window>());
      layout.area(0);
    },
    "MultiHead::window # Array index 1 exceeds array size 1");
}

// Values a hostile or broken file may hold: no crash, finite view
// transforms, and seam maps exactly as long as they announce.
TEST(MultiHeadLayout, HostileValuesGiveFiniteMatricesAndWholeMaps)
{
  // Area a holds values that are not finite. Area b has a negative width and corners whose
  // products overflow a float, as 1e30 * 1e30 does. Area c has a graphics width of 1e-44, whose
  // reciprocal 1e44 is beyond the float range of about 3.4e38.
  const QByteArray xml =
    "<l><w type=\"window\"><size>nan 1e38</size>"
    "<a type=\"area\"><graphicslocation>inf -inf</graphicslocation><graphicssize>nan 5</graphicssize>"
    "<size>12 7</size><seams>1e38 nan -3 2</seams>"
    "<keystone><v1>1e38 1e38</v1><v2>nan 0</v2><v3>inf 1</v3></keystone></a>"
    "<b type=\"area\"><size>-5 9</size><seams>1 1 1 1</seams>"
    "<keystone><v1>0 0</v1><v2>1e30 0</v2><v3>1e30 1e30</v3><v4>0 1e-30</v4></keystone></b>"
    "<c type=\"area\"><size>3 2</size><graphicssize>1e-44 5</graphicssize><seams>0 0 0 0.5</seams></c>"
    "</w></l>";
  TestSupport::LogCapture log;
  Glimra::MultiHead layout;
  // The return value is left open on purpose of the checks below, which concern the state after
  // the load whatever it reports.
  layout.loadFromMemoryXML(xml);
  ASSERT_EQ(layout.windowCount(), 1u);
  const Glimra::MultiHead::Window& w = layout.window(0);
  ASSERT_EQ(w.areaCount(), 3u);
  for (size_t i = 0; i < w.areaCount(); ++i)
  {
    const Geomi::Matrix4T<float> m = w.area(i).viewTransform();
    for (float v : m.m)
      EXPECT_TRUE(std::isfinite(v)) << i;
    for (float v : w.area(i).keyStone().matrix().m)
      EXPECT_TRUE(std::isfinite(v)) << i;
    bool ok = true;
    // The result is not compared. The call has to return for these inputs, whatever it puts into
    // ok.
    w.area(i).windowToGraphics(Geomi::Vector2T<float>(1, 1), 7, ok);
  }
  layout.setSeamBlendMode(Glimra::MultiHead::SEAM_BLEND_ON);
  for (const Glimra::SeamBlend::OutputMaps& maps : Glimra::SeamBlend::generate(layout))
  {
    // The clamp comes before the cast, because a width of -5 would turn into a huge size_t.
    // Clamped, -5 by 9 announces 0 entries, while 12 by 7 announces 84.
    const size_t announced = size_t(std::max(maps.maps.width, 0)) * size_t(std::max(maps.maps.height, 0));
    EXPECT_EQ(maps.maps.intensity.size(), announced) << maps.area;
    // A map may come without offsets. If it has them, there is one for each intensity entry.
    EXPECT_TRUE(maps.maps.offsets.empty() || maps.maps.offsets.size() == announced) << maps.area;
  }
}

TEST(MultiHeadLayout, AreaEditingAndSoftwareColorCorrection)
{
  // The middle point (0.5, 0.8) takes the spline of the second area off the straight line from (0,
  // 0) to (1, 1). The first area has no correction at all.
  const QByteArray xml = "<l><w type=\"window\"><plain type=\"area\"/>"
                         "<graded type=\"area\"><colorcorrection><spline0><Vector2T>0 0</Vector2T>"
                         "<Vector2T>0.5 0.8</Vector2T><Vector2T>1 1</Vector2T></spline0></colorcorrection></graded>"
                         "</w></l>";
  Glimra::MultiHead layout;
  ASSERT_TRUE(layout.loadFromMemoryXML(xml));
  Glimra::MultiHead::Window& w = layout.window(0);
  ASSERT_EQ(w.areaCount(), 2u);
  EXPECT_FALSE(w.isAreaSoftwareColorCorrected(0));
  EXPECT_TRUE(w.isAreaSoftwareColorCorrected(1));

  // Moving keeps the size, so the lower edge is at 30 + 100 = 130.
  w.moveEvent(Geomi::Vector2T<int>(40, 30));
  EXPECT_EQ(w.location().x, 40);
  EXPECT_EQ(w.getRect().high.y, 130);
  Glimra::MultiHead::Area& a = w.area(0);
  a.setGraphicsGeometry(0, 0, 160, 90);
  a.swapGraphicsWidthHeight();
  EXPECT_EQ(a.graphicsBounds().high.x, 90.0f);
  EXPECT_EQ(a.graphicsBounds().high.y, 160.0f);
  // Takes x, y, width and height, so the viewport ends at x 1 + 3 = 4. With false as the last
  // argument the graphics rectangle keeps its width of 90.
  a.setGeometry(1, 2, 3, 4, false);
  EXPECT_EQ(a.viewport().low.y, 2);
  EXPECT_EQ(a.viewport().high.x, 4);
  EXPECT_EQ(a.graphicsBounds().high.x, 90.0f);

  // Selection comes first, since the move applies to the vertex selected last. The move is
  // relative: 1 - 0.25 = 0.75.
  a.keyStone().selectVertex(Geomi::Vector2T<float>(1, 1));
  a.keyStone().moveLastVertex(Geomi::Vector2T<float>(-0.25f, 0));
  EXPECT_FLOAT_EQ(a.keyStone().selectedVertex().x, 0.75f);
  // The matrix follows the moved vertex without a separate update call.
  const Geomi::Vector4T<float> p =
    Glimra::GLKeyStone::projectCorrected(a.keyStone().matrix(), Geomi::Vector2T<float>(1, 1));
  EXPECT_NEAR(p.x, 0.75f, 1e-6);
}

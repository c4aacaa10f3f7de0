// Panner gains for each layout, the 2000-sample ramps and source bookkeeping.
#include "AuvrenTestSupport.hpp"

#include <Auvren/ModulePanner.hpp>

#include <Attrix/ArchiveElement.hpp>
#include <Attrix/XMLArchive.hpp>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using Auvren::ModulePanner;
using Auvren::SoundRectangle;
using V2 = Geomi::Vector2T<float>;

// Radial mode: 1 up to half the radius, linear to 0 at the radius.
TEST(ModulePanner, RadialGains)
{
  // Radius 1500 puts the full-gain zone at 0 to 750. Beyond it the gain is (1500 - distance) /
  // 750, so 1125 gives 375 / 750 = 0.5.
  ModulePanner panner(ModulePanner::ModeRadial);
  panner.addLoudSpeaker({0, 0});
  panner.setCaptureRadius(1500);
  struct Row
  {
    float distance;
    float gain;
  };
  for (Row row : {Row{0, 1}, Row{750, 1}, Row{1125, 0.5f}, Row{1500, 0}})
  {
    SCOPED_TRACE(row.distance);
    // The arguments are source channel, output channel, number of source channels and source
    // position. With the loudspeaker at the origin, the x coordinate is the distance itself.
    EXPECT_FLOAT_EQ(panner.computeGain(0, 0, 1, V2{row.distance, 0}), row.gain);
  }
  // The gain is not clamped at the radius: it turns negative beyond it, and the same line
  // continued to 2000 would give about -0.67. Only the sign is checked.
  EXPECT_LT(panner.computeGain(0, 0, 1, V2{2000, 0}), 0.0f);
  // Output 1 has no loudspeaker, so its gain is 0 even for a source placed exactly on the only
  // one.
  EXPECT_EQ(panner.computeGain(0, 1, 1, V2{0, 0}), 0.0f);
  EXPECT_EQ(panner.channels(), 1);
}

// Rectangle modes: fades at the border, stereo pan, largest of overlapping rectangles.
TEST(ModulePanner, RectangleGains)
{
  // The rectangle's arguments are location, size, stereo pan, fade width, left channel and right
  // channel. Here both channels are 0, and the pan of 0.3 does not lower the gain: the middle row
  // expects 1, not 0.85.
  ModulePanner mono(ModulePanner::ModeRectangles);
  mono.addSoundRectangle(
    std::make_unique<SoundRectangle>(Geomi::Vector2T<int>{0, 0}, Geomi::Vector2T<int>{1920, 1080}, 0.3f, 100, 0, 0));
  struct Row
  {
    const char* name;
    V2 at;
    float gain;
  };
  // The fade lies outside the rectangle: 50 units left of the border with fade width 100 gives 1 -
  // 50/100 = 0.5. The right border is at 1920, so 2020 is again exactly one fade width away.
  for (Row row : {Row{"middle", {960, 540}, 1}, Row{"half fade", {-50, 540}, 0.5f}, Row{"fade end", {-100, 540}, 0},
                  Row{"beyond right", {2020, 540}, 0}})
  {
    SCOPED_TRACE(row.name);
    EXPECT_FLOAT_EQ(mono.computeGain(0, 0, 1, row.at), row.gain);
  }
  ModulePanner stereo(ModulePanner::ModeRectangles);
  stereo.addSoundRectangle(
    std::make_unique<SoundRectangle>(Geomi::Vector2T<int>{0, 0}, Geomi::Vector2T<int>{1000, 500}, 0.3f, 50, 0, 1));
  EXPECT_EQ(stereo.channels(), 2);
  struct StereoRow
  {
    const char* name;
    float x;
    float left;
    float right;
  };
  // Each channel loses up to the pan value towards the opposite edge. At x = 500 of 1000 both get
  // 1 - 0.3 * 0.5 = 0.85; at x = 0 the right channel is down to 1 - 0.3 = 0.7.
  for (StereoRow row : {StereoRow{"left edge", 0, 1, 0.7f}, StereoRow{"middle", 500, 0.85f, 0.85f},
                        StereoRow{"right edge", 1000, 0.7f, 1}})
  {
    SCOPED_TRACE(row.name);
    EXPECT_FLOAT_EQ(stereo.computeGain(0, 0, 1, V2{row.x, 250}), row.left);
    EXPECT_FLOAT_EQ(stereo.computeGain(0, 1, 1, V2{row.x, 250}), row.right);
  }
  // Fade width 0: the left and top edges give 0, the right and bottom edges 1.
  ModulePanner hard(ModulePanner::ModeRectangles);
  hard.addSoundRectangle(
    std::make_unique<SoundRectangle>(Geomi::Vector2T<int>{0, 0}, Geomi::Vector2T<int>{100, 100}, 0.0f, 0, 0, 0));
  EXPECT_EQ(hard.computeGain(0, 0, 1, V2{0, 50}), 0.0f);
  EXPECT_EQ(hard.computeGain(0, 0, 1, V2{100, 100}), 1.0f);
  // Overlaps give the larger gain, not the sum.
  mono.addSoundRectangle(
    std::make_unique<SoundRectangle>(Geomi::Vector2T<int>{-100, 0}, Geomi::Vector2T<int>{50, 1080}, 0.3f, 100, 0, 0));
  // The first rectangle still gives 0.5 at x = -50, while the second spans -100 to 50 and gives 1;
  // a sum would be 1.5. The second one is added only now because it would change the "half fade"
  // row above.
  EXPECT_FLOAT_EQ(mono.computeGain(0, 0, 1, V2{-50, 540}), 1.0f);
}

// Stereo rectangles keep source channels apart; pass-through maps j to j.
TEST(ModulePanner, StereoSplitAndPassthrough)
{
  // Pan 0 and a point well inside leave neither pan nor fade in the result, so the gains are
  // exactly 0 or 1 and can be compared without tolerance.
  ModulePanner split(ModulePanner::ModeStereoRectangles);
  split.addSoundRectangle(
    std::make_unique<SoundRectangle>(Geomi::Vector2T<int>{0, 0}, Geomi::Vector2T<int>{1000, 500}, 0.0f, 50, 0, 1));
  const V2 middle{500, 250};
  struct Row
  {
    unsigned j, i, c;
    float gain;
  };
  // A one-channel source feeds both sides. With two channels, 0 goes only to the left output and 1
  // only to the right; a third source channel reaches neither.
  for (Row row : {Row{0, 0, 1, 1}, Row{0, 1, 1, 1}, Row{0, 0, 2, 1}, Row{0, 1, 2, 0}, Row{1, 1, 2, 1}, Row{1, 0, 2, 0},
                  Row{2, 0, 3, 0}, Row{2, 1, 3, 0}})
  {
    SCOPED_TRACE(testing::Message() << row.j << "->" << row.i << " of " << row.c);
    EXPECT_EQ(split.computeGain(row.j, row.i, row.c, middle), row.gain);
  }
  ModulePanner pass(ModulePanner::ModePassthrough);
  pass.setPassthroughChannelCount(4);
  EXPECT_EQ(pass.channels(), 4);
  EXPECT_EQ(pass.computeGain(2, 2, 4, {}), 1.0f);
  EXPECT_EQ(pass.computeGain(2, 1, 4, {}), 0.0f);
}

// A gain change reaches its target after exactly 2000 samples, across cycles;
// the same location twice changes nothing, a new radius ramps again.
TEST(ModulePanner, RampsExactlyTwoThousandSamples)
{
  ModulePanner panner(ModulePanner::ModeRadial);
  panner.makeFullHDStereo();
  panner.addSource("s", 1);
  panner.setSourceLocation("s", "here", V2{0, 540}, 0.5f);
  // A constant input of 1 makes each output sample equal to the gain in force at that sample.
  std::vector<float> ones(128, 1.0f);
  float* in[1] = {ones.data()};
  std::vector<float> left(128), right(128);
  float* out[2] = {left.data(), right.data()};
  std::vector<float> rendered;
  // 17 cycles of 128 give 2176 samples. The ramp ends inside the sixteenth block, at 15 * 128 + 80
  // = 2000, so the countdown has to carry over block borders and stop mid-block.
  for (int cycle = 0; cycle < 17; ++cycle)
  {
    panner.process(in, out, 128, Auvren::CallbackTime{});
    rendered.insert(rendered.end(), left.begin(), left.end());
  }
  // One step is 0.00025. Sample 0 still has the old gain 0, sample 1000 is near 0.25 and sample
  // 1999 is one step short of 0.5.
  const float step = float(0.5 / 2000.0);
  EXPECT_EQ(rendered[0], 0.0f);
  EXPECT_NEAR(rendered[1000], 1000 * step, 1e-5);
  EXPECT_LT(rendered[1999], 0.5f);
  // This comparison is exact, unlike the one for sample 1000: rounding errors gathered over 2000
  // additions must not remain in the final gain.
  EXPECT_EQ(rendered[2000], 0.5f);
  EXPECT_EQ(rendered[2175], 0.5f);
  const auto pipes = panner.sources().at(0).pipes;
  panner.setSourceLocation("s", "here", V2{0, 540}, 0.5f);
  EXPECT_EQ(panner.sources().at(0).pipes[0].remaining, 0);
  // makeFullHDStereo already leaves a radius of 1200, as the round-trip test reads back. So the
  // identical location starts a full ramp here although neither the radius nor the target gain has
  // a new value.
  panner.setCaptureRadius(1200);
  panner.setSourceLocation("s", "here", V2{0, 540}, 0.5f);
  EXPECT_EQ(panner.sources().at(0).pipes[0].remaining, 2000);
}

// Removing the first of three sources moves the others' first inputs down.
TEST(ModulePanner, RemoveSourceShiftsInputs)
{
  ModulePanner panner;
  panner.addSource("a", 2);
  panner.addSource("b", 2);
  panner.addSource("c", 1);
  // The inputs were a 0-1, b 2-3 and c 4. Removing a moves the others down by its two channels, to
  // 0 and 2, and they keep their order.
  panner.removeSource("a");
  const auto sources = panner.sources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].firstInput, 0);
  EXPECT_EQ(sources[1].firstInput, 2);
}

// In the network, a source queued after the panner goes through it; with use panner off, straight to the collector.
TEST(ModulePanner, NetworkRoutesSourcesThroughPanner)
{
  AuvrenTest::OfflineNetwork net(2);
  auto panner = std::make_shared<ModulePanner>(ModulePanner::ModePassthrough);
  panner->setId("panner");
  panner->setPassthroughChannelCount(2);
  net.add(panner);
  // This cycle takes the panner into the network before any source is queued; the routing tested
  // here is for sources that come later.
  net.cycle();
  auto through = std::make_shared<AuvrenTest::ToneSource>("through", 2);
  auto direct = std::make_shared<AuvrenTest::ToneSource>("direct", 1);
  net.add(through);
  net.add(direct, -1, false);
  net.cycle();
  // The panner has one input for each channel of "through"; the one-channel "direct" would make it
  // three.
  EXPECT_EQ(net.network->findItem("panner")->m_inputs.size(), 2u);
  EXPECT_EQ(panner->sources().size(), 1u);
  bool directMapped = false;
  for (const auto& m : net.network->collect()->mappings())
  {
    // If "through" were also mapped to the collector, it would reach the output twice, once past
    // the panner.
    EXPECT_NE(m.moduleId, QByteArray("through"));
    directMapped = directMapped || m.moduleId == "direct";
  }
  EXPECT_TRUE(directMapped);
  Auvren::DSPNetwork::markDone(through);
  net.cycle();
  EXPECT_TRUE(panner->sources().empty());
  EXPECT_TRUE(net.network->findItem("panner")->m_inputs.empty());
}

// A layout restored from an XML file replaces loudspeakers and rectangles.
TEST(ModulePanner, RestoresLayoutFromXml)
{
  QTemporaryDir dir;
  const QString path = dir.path() + "/layout.xml";
  {
    // The inner scope closes the file, which flushes the buffered text to disk before the archive
    // reads it.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<pan2d><max-radius>1200</max-radius><mode>1</mode>"
               "<speakers><speaker><location>0 540</location></speaker><speaker/></speakers>"
               "<rectangles><SoundRectangle><location>100 0</location><size>800 600</size>"
               "<fade-width>0</fade-width><left-channel>2</left-channel><right-channel>3</right-channel>"
               "</SoundRectangle></rectangles></pan2d>");
  }
  Attrix::XMLArchive archive(4);
  ASSERT_TRUE(archive.readFromFile(path));
  ModulePanner panner(ModulePanner::ModeRadial);
  panner.addLoudSpeaker({5, 5});
  EXPECT_TRUE(panner.deserialize(archive.root()));
  EXPECT_EQ(panner.mode(), ModulePanner::ModeRectangles);
  EXPECT_EQ(panner.captureRadius(), 1200.0f);
  ASSERT_EQ(panner.speakers().size(), 2u);
  EXPECT_EQ(panner.speakers()[0]->location().y, 540.0f);
  // The empty speaker element still makes a loudspeaker, which keeps the default location.
  EXPECT_EQ(panner.speakers()[1]->location().x, 1111111.0f);
  EXPECT_EQ(panner.rectangleCount(), 1u);
  // In rectangle mode the count is the highest channel used plus one, 3 + 1, whatever the number
  // of loudspeakers.
  EXPECT_EQ(panner.channels(), 4);
  EXPECT_EQ(panner.locationToChannel(V2{150, 300}), 2);
  EXPECT_EQ(panner.locationToChannel(V2{850, 300}), 3);
  // The XML names no stereo pan, so the default of 0.3 applies. The rectangle spans x 100 to 900,
  // and its centre 500 gives 1 - 0.3 * 0.5.
  EXPECT_FLOAT_EQ(panner.computeGain(0, 2, 1, V2{500, 300}), 0.85f);
  EXPECT_EQ(panner.computeGain(0, 2, 1, V2{100, 300}), 0.0f);
}

// The layout is attribute nodes: the panner writes its loudspeakers and
// rectangles as child nodes of its containers, with their type names, and a
// panner restored from that archive has the same layout and gains.
TEST(ModulePanner, LayoutRoundTripsThroughItsAttributeNodes)
{
  ModulePanner source(ModulePanner::ModeRadial);
  source.setMode(ModulePanner::ModeStereoRectangles);
  source.makeFullHDStereo();
  source.addSoundRectangle(
    std::make_unique<SoundRectangle>(Geomi::Vector2T<int>{10, 20}, Geomi::Vector2T<int>{640, 360}, 0.25f, 40, 4, 5));
  source.addSoundRectangle(std::make_unique<SoundRectangle>());
  QByteArray bytes;
  ASSERT_TRUE(source.saveToMemoryXML(bytes, 4));
  // Some elements are searched for in two pieces, such as the opening of max-radius and its value,
  // so the attributes between them are not fixed by this test.
  for (const char* text :
       {"<speakers type=\"vector:LoudSpeaker\">", "<speaker", "<location type=\"vector2:float\">1920 540</location>",
        "<max-radius", ">1200</max-radius>", "<SoundRectangle", "<location type=\"vector2:int\">10 20</location>",
        "<size type=\"vector2:int\">640 360</size>", ">0.25</stereo-pan>", ">40</fade-width>", ">4</left-channel>",
        ">5</right-channel>", "<mode", ">2</mode>"})
    EXPECT_TRUE(bytes.contains(text)) << text << "\n" << bytes.constData();

  // A different mode and a stray loudspeaker make sure that the values checked below come from the
  // archive and not from the starting state.
  ModulePanner restored(ModulePanner::ModeRadial);
  restored.addLoudSpeaker({5, 5});
  ASSERT_TRUE(restored.loadFromMemoryXML(bytes));
  EXPECT_EQ(restored.name(), QByteArray("pan2d"));
  EXPECT_EQ(restored.mode(), ModulePanner::ModeStereoRectangles);
  EXPECT_EQ(restored.captureRadius(), 1200.0f);
  ASSERT_EQ(restored.speakers().size(), 2u);
  EXPECT_EQ(restored.speakers()[0]->name(), QByteArray("speaker"));
  EXPECT_EQ(restored.speakers()[1]->location(), (V2{1920, 540}));
  ASSERT_EQ(restored.rectangles().size(), 2u);
  const SoundRectangle& first = *restored.rectangles()[0];
  EXPECT_EQ(first.name(), QByteArray("SoundRectangle"));
  EXPECT_EQ(first.location(), (Geomi::Vector2T<int>{10, 20}));
  EXPECT_EQ(first.size(), (Geomi::Vector2T<int>{640, 360}));
  EXPECT_EQ(first.stereoPan(), 0.25f);
  EXPECT_EQ(first.fade(), 40);
  EXPECT_EQ(first.leftChannel(), 4);
  EXPECT_EQ(first.rightChannel(), 5);
  const SoundRectangle& second = *restored.rectangles()[1];
  EXPECT_EQ(second.size(), (Geomi::Vector2T<int>{1920, 1080}));
  EXPECT_EQ(second.rightChannel(), 1);
  EXPECT_EQ(restored.channels(), 6);
  // The first two points lie in both rectangles, the third only in the second, and the last is
  // left of both. Six outputs cover the highest channel, 5, and the exact comparison holds because
  // equal layouts run the same arithmetic.
  for (const V2 p : {V2{20, 30}, V2{330, 200}, V2{960, 540}, V2{-50, 540}})
    for (unsigned j = 0; j < 2; ++j)
      for (unsigned i = 0; i < 6; ++i)
        EXPECT_EQ(restored.computeGain(j, i, 2, p), source.computeGain(j, i, 2, p)) << p.x << " " << j << " " << i;
  // A vector that does not read fails the restore and keeps the default.
  Attrix::XMLArchive archive(4);
  ASSERT_TRUE(archive.readFromMem("<pan2d><speakers><speaker><location>1 2 3</location></speaker>"
                                  "</speakers></pan2d>"));
  ModulePanner broken;
  EXPECT_FALSE(broken.deserialize(archive.root()));
  // A failed restore is not rolled back: the loudspeaker whose location could not be read stays in
  // the list. A caller that gets false cannot assume an untouched layout.
  ASSERT_EQ(broken.speakers().size(), 1u);
  EXPECT_EQ(broken.speakers()[0]->location(), (V2{1111111, 0}));
}

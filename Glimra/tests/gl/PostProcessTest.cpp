// Post-processing: the order filters run in, told from one pixel by a filter
// that halves and one that adds 0.25; software colour correction through an
// area's RGB cube.
#include "gl/RenderContextFixture.hpp"

#include <Glimra/gl/ColorCorrectionFilter.hpp>
#include <Glimra/gl/CommandBuffersGL.hpp>
#include <Glimra/gl/PostProcessChain.hpp>
#include <Glimra/gl/PostProcessContext.hpp>
#include <Glimra/gl/PostProcessFilter.hpp>
#include <Glimra/gl/RenderDriverGLPrivate.hpp>
#include <Glimra/render/RGBCube.hpp>
#include <TestSupport/LogCapture.hpp>

#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>

#include <cmath>

namespace
{
  using GlimraGLTest::Rgba;
  using V2 = Geomi::Vector2T<float>;

  /// Halves red, green and blue.
  class PostHalveFilter : public Glimra::PostProcessFilter
  {
  public:
    PostHalveFilter() : PostProcessFilter(nullptr, "halve") {}
    void filter(Glimra::RenderContext& context, Glimra::PostProcessContext& postContext,
                Glimra::Style style) const override
    {
      // The fill colour scales the source image that the base filter draws, so 0.5 becomes 0.25
      // while alpha stays 1.
      style.setFillColor(0.5f, 0.5f, 0.5f, 1.0f);
      PostProcessFilter::filter(context, postContext, std::move(style));
    }
  };

  /// Adds 0.25 to red, green and blue: a colour of alpha 0 blended over
  /// with premultiplied blending.
  class PostAddFilter : public Glimra::PostProcessFilter
  {
  public:
    PostAddFilter() : PostProcessFilter(nullptr, "add") {}
    void filter(Glimra::RenderContext& context, Glimra::PostProcessContext& postContext,
                Glimra::Style style) const override
    {
      // The base pass goes first and brings the input over unchanged; the addition needs those
      // pixels beneath it.
      PostProcessFilter::filter(context, postContext, std::move(style));
      Glimra::Style add;
      // Premultiplied blending gives source + destination * (1 - alpha). With alpha 0 the
      // destination is kept whole, so 0.5 becomes 0.25 + 0.5 = 0.75.
      add.setFillColor(0.25f, 0.25f, 0.25f, 0.0f);
      const Geomi::SizeT<int> size = context.contextSize();
      context.setBlendMode(Glimra::BlendMode());
      context.drawRect(V2(0, 0), V2(float(size.width), float(size.height)), add);
    }
  };

  // Runs frames through the filter chain and reads back the presented buffer. Tests set up the
  // window's areas and the filters first, then call `makeContext` and `initPostProcess`, then draw
  // frames.
  class PostProcess : public GlimraGLTest::RenderContextFixture
  {
  protected:
    void SetUp() override
    {
      RenderContextFixture::SetUp();
      setDirectRendering(false);
      window.setVirtual(true);
    }

    /// One frame: `paint` into the ring buffer, then the filters.
    void runFrame(unsigned number, const std::function<void(Glimra::RenderContext&)>& paint)
    {
      Glimra::RenderContext& rc = *renderContext;
      rc.beginFrame(Torvik::TimeStamp(), number);
      // Painting goes to the frame's own buffer, which is popped again before `postProcess`, so
      // the filters read a finished image and do not draw with that buffer still pushed.
      rc.pushFrameBuffer(*rc.currentFrameBuffer());
      // Clearing to transparent black keeps pixels of an earlier frame out of tests that run more
      // than one.
      rc.clear(Glimra::CLEARMASK_ALL, Torvik::ColorPMA(0, 0, 0, 0), 1.0, 0);
      paint(rc);
      rc.popFrameBuffer();
      rc.postProcess();
      rc.endFrame(number);
    }

    /// The red value a frame of grey 0.5 leaves after the filters.
    int greyThroughFilters(unsigned number)
    {
      runFrame(number, [](Glimra::RenderContext& rc) {
        Glimra::Style grey;
        grey.setFillColor(0.5f, 0.5f, 0.5f, 1.0f);
        rc.drawRect(V2(0, 0), V2(side, side), grey);
      });
      // The grey covers the whole target and the filters treat all pixels alike, so the centre
      // pixel stands for the image.
      return read(*renderContext->presentedFrameBuffer()).at(side / 2, side / 2)[0];
    }

    // Handed to `initPostProcess`. The colour correction tests leave it empty, so what their chain
    // holds was added by the context itself.
    std::vector<std::shared_ptr<Glimra::PostProcessFilter>> filters;
  };

  // Halve then add gives 0.5 (128); add then halve gives 0.375 (96).
  constexpr int postHalveFirst = 128;
  // From grey 0.5, halving first gives 0.5 * 0.5 + 0.25 = 0.5, and adding first gives (0.5 + 0.25)
  // * 0.5 = 0.375. Times 255 that is 127.5 and 95.6, far enough apart that a tolerance of 2 cannot
  // confuse the two orders.
  constexpr int postAddFirst = 96;

  // Orders 5 and 1 run the order-1 filter first; a change to 0 takes effect
  // at the next frame.
  TEST_F(PostProcess, FiltersRunByOrder)
  {
    auto halve = std::make_shared<PostHalveFilter>();
    auto add = std::make_shared<PostAddFilter>();
    halve->setOrder(5);
    add->setOrder(1);
    // The list order is the opposite of the run order, so a chain that ignored the order values
    // would give 128 here and fail.
    filters = {halve, add};
    makeContext().initPostProcess(filters);
    EXPECT_NEAR(greyThroughFilters(1), postAddFirst, 2);
    // The order is changed on the filter alone, without a new `initPostProcess`; the chain has to
    // notice it when the next frame runs.
    halve->setOrder(0);
    EXPECT_NEAR(greyThroughFilters(2), postHalveFirst, 2);
    EXPECT_EQ(renderContext->postProcessChain().size(), 2u);
  }

  // Equal orders run in insertion order.
  TEST_F(PostProcess, EqualOrdersRunAsInserted)
  {
    struct Row
    {
      const char* name;
      bool halveFirst;
      int red;
    };
    for (const Row& row :
         {Row{"halve inserted first", true, postHalveFirst}, Row{"add inserted first", false, postAddFirst}})
    {
      SCOPED_TRACE(row.name);
      // Neither filter gets an order, so both keep the same default and only their place in the
      // list can decide.
      std::shared_ptr<Glimra::PostProcessFilter> halve = std::make_shared<PostHalveFilter>();
      std::shared_ptr<Glimra::PostProcessFilter> add = std::make_shared<PostAddFilter>();
      filters = row.halveFirst ? decltype(filters){halve, add} : decltype(filters){add, halve};
      // Each row makes a new context, so the chain of the previous row has no part in the result
      // and frame numbers start at 1 again.
      makeContext().initPostProcess(filters);
      EXPECT_NEAR(greyThroughFilters(1), row.red, 2);
    }
  }

  // A disabled filter in the middle is skipped.
  TEST_F(PostProcess, DisabledFilterIsSkipped)
  {
    auto first = std::make_shared<PostHalveFilter>();
    // Another halving filter makes a failure visible: if it ran, the result would be 0.5 * 0.5 *
    // 0.5 + 0.25 = 0.375, or 96 instead of 128.
    auto skipped = std::make_shared<PostHalveFilter>();
    auto last = std::make_shared<PostAddFilter>();
    first->setOrder(1);
    skipped->setOrder(2);
    skipped->setEnabled(false);
    last->setOrder(3);
    filters = {first, skipped, last};
    makeContext().initPostProcess(filters);
    EXPECT_NEAR(greyThroughFilters(1), postHalveFirst, 2);
    // The disabled filter was passed in with the others, so this count must leave it out.
    EXPECT_EQ(renderContext->postProcessChain().numEnabledFilters(), 2u);
  }

  // Three software-corrected areas: three log lines, one filter.
  TEST_F(PostProcess, OneColorCorrectionFilterForAllAreas)
  {
    // The areas are replaced before the context is made, because `initPostProcess` looks at them
    // to decide on colour correction.
    window.deleteAreas();
    for (int i = 0; i < 3; ++i)
    {
      auto area = std::make_unique<Glimra::MultiHead::Area>();
      area->setSize({side, side});
      // Giving the area's cube a size is what makes the area count as software corrected; two
      // entries per axis are enough.
      dynamic_cast<Glimra::RGBCube*>(area->attribute("rgbcube"))->createDefault(2);
      window.addArea(std::move(area));
    }
    // The capture starts before the context is set up, since the messages are logged then and no
    // frame is drawn in this test.
    TestSupport::LogCapture log;
    makeContext().initPostProcess(filters);
    EXPECT_EQ(log.texts(Torvik::Trace::INFO), (QStringList{"Enabling software color correction for area 0",
                                                           "Enabling software color correction for area 1",
                                                           "Enabling software color correction for area 2"}));
    // No filter was passed in, so the single one is the context's own, shared by the three areas.
    EXPECT_EQ(renderContext->postProcessChain().size(), 1u);
    EXPECT_TRUE(renderContext->postProcessChain().hasFilterType(typeid(Glimra::ColorCorrectionFilter)));
  }

  // An area whose cube maps each colour to its inverse reads a colour ramp
  // back inverted; an identity area without cube is drawn unchanged with the
  // context's program and says so.
  TEST_F(PostProcess, RgbCubeInvertsItsArea)
  {
    window.deleteAreas();
    for (int i = 0; i < 2; ++i)
    {
      auto area = std::make_unique<Glimra::MultiHead::Area>();
      // Area 0 is the left half of the window and area 1 the right half.
      area->setLocation({i * side / 2, 0});
      area->setSize({side / 2, side});
      window.addArea(std::move(area));
    }
    auto* cube = dynamic_cast<Glimra::RGBCube*>(window.area(0).attribute("rgbcube"));
    ASSERT_NE(cube, nullptr);
    // The cube needs its size before entries can be set; the loop then overwrites all eight.
    cube->createDefault(2);
    // Each corner gets its inverse, so black (0, 0, 0) maps to white and red (1, 0, 0) to cyan (0,
    // 1, 1). Inversion is linear, so interpolating between the corners is exact for the colours in
    // between: 0.25 gives 0.75.
    for (int r = 0; r < 2; ++r)
      for (int g = 0; g < 2; ++g)
        for (int b = 0; b < 2; ++b)
          cube->setRGB(r, g, b, Geomi::Vector3f(float(1 - r), float(1 - g), float(1 - b)));
    ASSERT_TRUE(window.isAreaSoftwareColorCorrected(0));
    makeContext().initPostProcess(filters);

    // Gives each pixel a colour that follows from its position, so a shifted or swapped area shows
    // up as well as a wrong colour. At x = 3, y = 2 it is (48, 32, 231), which the cube turns into
    // (207, 223, 24).
    auto ramp = [](int x, int y) { return Rgba{uint8_t(x * 16), uint8_t(y * 16), uint8_t(255 - x * 8), 255}; };
    TestSupport::LogCapture log;
    runFrame(1, [&](Glimra::RenderContext& rc) {
      for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
        {
          const Rgba c = ramp(x, y);
          Glimra::Style style;
          style.setFillColor(c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f);
          rc.drawRect(V2(float(x), float(y)), V2(float(x + 1), float(y + 1)), style);
        }
    });
    EXPECT_TRUE(log.contains(Torvik::Trace::DEBUG,
                             "ColorCorrectionFilter # No RGBCube defined for current area. Using default shader"));
    EXPECT_EQ(GlimraGLTest::countMismatches(
                read(*renderContext->presentedFrameBuffer()),
                [&](int x, int y) {
                  const Rgba c = ramp(x, y);
                  // The right half belongs to the area without a cube and must come back as
                  // painted.
                  if (x >= side / 2)
                    return c;
                  return Rgba{uint8_t(255 - c[0]), uint8_t(255 - c[1]), uint8_t(255 - c[2]), 255};
                },
                2),
              0);
  }
}

namespace
{
  // Adds nothing to the fixture; it only gives the region test a suite name of its own.
  class PostProcessRegion : public PostProcess
  {};

  // A rectangle outside the current area records nothing and makes no
  // context.
  TEST_F(PostProcessRegion, ProcessFilterOnlyInsideTheArea)
  {
    Glimra::RenderContext& rc = makeContext();
    rc.initPostProcess(filters);
    const Geomi::RectT<float> bounds = window.area(0).graphicsBounds();
    // An empty area would make any rectangle lie outside it and the test would prove nothing.
    ASSERT_FALSE(bounds.isEmpty());
    auto halve = std::make_shared<PostHalveFilter>();
    // Starts at a value that is not 0, so the test fails if the callback does not run.
    size_t commandsOutside = 99;
    runFrame(1, [&](Glimra::RenderContext& c) {
      // `processFilter` is judged against the current area, so one is set before the call.
      rc.setWindowArea(&window, &window.area(0));
      Glimra::Style grey;
      grey.setFillColor(0.5f, 0.5f, 0.5f, 1.0f);
      c.drawRect(V2(0, 0), V2(side, side), grey);
      // Counted after the grey rectangle is drawn, so the difference holds only what
      // `processFilter` records.
      const size_t before = driver->d().commands->renderCommands.size();
      // The rectangle begins 4 units past the area's high corner on both axes, so the two do not
      // even share an edge.
      c.processFilter(halve,
                      Geomi::RectT<float>(bounds.high.x + 4, bounds.high.y + 4, bounds.high.x + 8, bounds.high.y + 8));
      commandsOutside = driver->d().commands->renderCommands.size() - before;
    });
    EXPECT_EQ(commandsOutside, 0u);
    // A filter given to `processFilter` is used for that call and does not join the chain.
    EXPECT_EQ(rc.postProcessChain().size(), 0u);
  }
}

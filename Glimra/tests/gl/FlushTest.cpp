// Recorded frames executed by the flush, read from the pixels they leave:
// the order of opaque and translucent draws, grouping by program, segments,
// texture units, uniform records, multi-draw arrays and every state change.
#include "gl/DriverFixture.hpp"

#include <Glimra/gl/FrameBufferGL.hpp>
#include <Glimra/gl/ProgramGL.hpp>
#include <Glimra/gl/TextureGL.hpp>
#include <Glimra/render/Buffer.hpp>
#include <Glimra/render/FrameBuffer.hpp>
#include <Glimra/render/Program.hpp>
#include <Glimra/render/RenderBuffer.hpp>
#include <Glimra/render/RenderCommand.hpp>
#include <Glimra/render/Shader.hpp>
#include <Glimra/render/ShaderUniform.hpp>
#include <Glimra/render/Texture.hpp>
#include <Glimra/render/VertexArray.hpp>
#include <TestSupport/LogCapture.hpp>

#include <Geomi/RectT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector4T.hpp>
#include <Torvik/formats/ColorPMA.hpp>

#include <array>
#include <functional>
#include <map>

namespace
{
  using Pixel = std::array<uint8_t, 4>;

  // The shader passes `position` through with w at 1, so the quad's corners land exactly on the
  // target's corners. `depth` is in clip space: with GL's default depth range, -0.5 is stored as
  // 0.25, 0 as 0.5 and 0.5 as 0.75. `clip` is written as the distance for plane 0, and a negative
  // value at every vertex removes the whole quad once that plane is enabled.
  const QByteArray flushVertexText = "#version 410 core\n"
                                     "in vec2 position;\n"
                                     "uniform float depth;\n"
                                     "uniform float clip;\n"
                                     "out float gl_ClipDistance[1];\n"
                                     "void main() {\n"
                                     "  gl_Position = vec4(position, depth, 1.0);\n"
                                     "  gl_ClipDistance[0] = clip;\n"
                                     "}\n";
  const QByteArray flushColourText = "#version 410 core\n"
                                     "uniform vec4 colour;\n"
                                     "out vec4 fragColour;\n"
                                     "void main() { fragColour = colour; }\n";
  // Each texture supplies one channel of the result, so a swap of two units shows up in the pixel.
  // The fixed sample point means no texture coordinates are needed in the vertex data.
  const QByteArray flushTextureText =
    "#version 410 core\n"
    "uniform sampler2D a;\n"
    "uniform sampler2D b;\n"
    "uniform sampler2D c;\n"
    "out vec4 fragColour;\n"
    "void main() {\n"
    "  vec2 at = vec2(0.5);\n"
    "  fragColour = vec4(texture(a, at).r, texture(b, at).g, texture(c, at).b, 1.0);\n"
    "}\n";

  constexpr int flushSide = 8;

  // Fixture for frames that are recorded, flushed and then read back as pixels. It pushes an 8 by
  // 8 target with colour and depth-stencil attachments, and the tests draw one quad over it again
  // and again, so the blended colour tells in which order the draws ran.
  class Flush : public GlimraGLTest::DriverFixture
  {
  protected:
    void SetUp() override
    {
      // The base set-up has to come first, since the last step here already uses `driver`.
      DriverFixture::SetUp();
      Glimra::VertexDescription description;
      description.addAttribute<Geomi::Vector2T<float>>("position");
      positions.setData(quad.data(), sizeof(quad), Glimra::Buffer::USAGE_STATIC_DRAW, 0);
      // The binding uses the same description the programs get below, so the buffer's two floats
      // per vertex match the `position` input of all three.
      vertices.addBinding(positions, description);
      uniformBlock.setData(uniformBytes.data(), uniformBytes.size(), Glimra::Buffer::USAGE_DYNAMIC_DRAW, 0);
      makeProgram(colourProgram, flushColourText, description);
      // The same program text once more with a comment: a second program.
      makeProgram(otherProgram, flushColourText + "// other\n", description);
      makeProgram(textureProgram, flushTextureText, description);
      target.setSize({flushSide, flushSide});
      target.createTextureAttachment(GL_COLOR_ATTACHMENT0, Glimra::PixelFormat::rgbaUByte(true));
      target.createRenderBufferAttachment(Glimra::FrameBuffer::ATTACHMENT_DEPTH_STENCIL, GL_DEPTH24_STENCIL8);
      driver->pushFrameBuffer(target);
    }

    void TearDown() override
    {
      // `driver` can still be null here, for instance when the base set-up stopped early.
      if (driver)
      {
        // Runs whatever a test left recorded while the buffers, programs and target it refers to
        // still exist; they are members and outlive this call.
        driver->flush();
        // A test may end with the stack empty or with more than one entry, so the loop goes by the
        // size rather than popping once.
        while (driver->frameBufferStackSize() > 0)
          driver->popFrameBuffer();
      }
      DriverFixture::TearDown();
    }

    // All programs share the vertex shader and differ in the fragment text alone, so `depth` and
    // `clip` work the same way in each.
    static void makeProgram(Glimra::Program& program, const QByteArray& fragment,
                            const Glimra::VertexDescription& description)
    {
      program.addShader(flushVertexText, Glimra::Shader::VERTEX);
      program.addShader(fragment, Glimra::Shader::FRAGMENT);
      program.setVertexDescription(description);
    }

    /// A full-target quad in `colour` at `depth`.
    Glimra::RenderCommand& quadCommand(bool translucent, const Glimra::Program& program,
                                       const Geomi::Vector4T<float>& colour, float depth = 0.0f,
                                       const std::map<QByteArray, const Glimra::Texture*>* textures = nullptr,
                                       std::map<QByteArray, Glimra::ShaderUniform> extra = {})
    {
      // The map is refilled for each command, while earlier commands may still wait for the flush.
      // Tests that record several colours before one flush therefore depend on the values being
      // taken when the command is created.
      uniforms = std::move(extra);
      // `emplace` leaves a key that is already there, so an entry in `extra` wins over the
      // defaults. With {"clip", -1} passed in, the later emplace of 1 has no effect.
      uniforms.emplace("colour", colour);
      uniforms.emplace("depth", depth);
      uniforms.emplace("clip", 1.0f);
      Glimra::RenderCommand& command =
        driver->createRenderCommand(translucent, vertices, uniformBlock, program, textures, &uniforms);
      command.primitiveType = Glimra::PRIMITIVE_TRIANGLE_STRIP;
      // This counts vertices: the four corners form a strip of two triangles.
      command.primitiveCount = 4;
      // The draw uses 16 bytes of the 256 in `uniformBlock`; no shader here declares a uniform
      // block.
      command.uniformSizeBytes = 16;
      return command;
    }

    /// Depth test always passes; blending adds half of what was there.
    void halfDestinationBlend()
    {
      // The quads mostly share depth 0, so a less test would drop each one after the first and
      // leave nothing to blend.
      driver->setDepthMode(Glimra::DepthMode(Glimra::DepthMode::FUNCTION_ALWAYS));
      // The result is source + 0.5 * destination. A channel drawn at 0.8 reads 204 if its draw ran
      // last, 102 if one draw followed and 51 if two did, so a single pixel gives the full order
      // of three draws. Alpha is 1 in each source and saturates at 255.
      Glimra::BlendMode blend(Glimra::BlendMode::EQUATION_ADD, Glimra::BlendMode::FUNCTION_ONE,
                              Glimra::BlendMode::FUNCTION_CONSTANT_COLOR);
      for (float& c : blend.constantColor)
        c = 0.5f;
      driver->setBlendMode(blend);
    }

    void clearTarget(float r = 0, float g = 0, float b = 0, float a = 0)
    {
      // Depth goes to the far value 1 and stencil to 0, so draws at the depths used here pass a
      // less test. The default alpha of 0 sets an untouched pixel apart from a drawn one, whose
      // alpha is 255.
      driver->clear(Glimra::CLEARMASK_ALL, Torvik::ColorPMA(r, g, b, a), 1.0, 0);
    }

    // Reads from GL at once, from the frame buffer bound for reading, so recorded commands show
    // only after a flush. The default position lies near the middle of the 8 by 8 target.
    Pixel pixel(int x = 4, int y = 4) { return GlimraGLTest::readPixel(gl(), x, y); }

    // Lower left, lower right, upper left, upper right: as a strip this covers the target and its
    // first triangle winds counter-clockwise.
    const std::array<float, 8> quad = {-1, -1, 1, -1, -1, 1, 1, 1};
    std::array<uint8_t, 256> uniformBytes{};
    // Members are destroyed in reverse order, so `vertices` goes before the buffer bound to it.
    Glimra::Buffer positions;
    Glimra::Buffer uniformBlock;
    Glimra::VertexArray vertices;
    Glimra::Program colourProgram;
    Glimra::Program otherProgram;
    Glimra::Program textureProgram;
    Glimra::FrameBuffer target{Glimra::FrameBuffer::FRAMEBUFFER_TYPE_NORMAL};
    std::map<QByteArray, Glimra::ShaderUniform> uniforms;
  };

  // The three colours use separate channels, so the contributions of different draws never mix.
  // 0.8 is stored as 204, which halves to 102 and 51 without rounding.
  const Geomi::Vector4T<float> flushRed(0.8f, 0, 0, 1);
  const Geomi::Vector4T<float> flushGreen(0, 0.8f, 0, 1);
  const Geomi::Vector4T<float> flushBlue(0, 0, 0.8f, 1);

  // Opaque draws of equal state run from the last recorded to the first;
  // translucent ones in recording order.
  TEST_F(Flush, OrderOfOpaqueAndTranslucentDraws)
  {
    for (bool translucent : {false, true})
    {
      clearTarget();
      halfDestinationBlend();
      quadCommand(translucent, colourProgram, flushRed);
      quadCommand(translucent, colourProgram, flushGreen);
      quadCommand(translucent, colourProgram, flushBlue);
      driver->flush();
      // In recording order, red is halved twice, green once and blue not at all: 51, 102, 204. The
      // opaque pass runs blue, green, red, which mirrors the values.
      const Pixel expected = translucent ? Pixel{51, 102, 204, 255} : Pixel{204, 102, 51, 255};
      EXPECT_EQ(pixel(), expected) << "translucent " << translucent;
    }
    EXPECT_EQ(gl().glGetError(), GLenum(GL_NO_ERROR));
  }

  // Programs P1, P2, P1: both P1 draws run next to each other, the later one first.
  TEST_F(Flush, GroupsByProgram)
  {
    clearTarget();
    halfDestinationBlend();
    quadCommand(false, colourProgram, flushRed);
    quadCommand(false, otherProgram, flushGreen);
    quadCommand(false, colourProgram, flushBlue);
    // The sort goes by the address of the program's handle, which differs from run to run, so the
    // expected pixel is chosen from the actual order. `std::less` gives a total order for pointers
    // to unrelated objects, which the built-in comparison does not promise.
    const bool firstLower = std::less<const void*>()(&driver->handle(colourProgram), &driver->handle(otherProgram));
    driver->flush();
    // Sorted P1 first: A, C, B, run as B, C, A; sorted P2 first: B, A, C, run as C, A, B.
    const Pixel expected = firstLower ? Pixel{204, 51, 102, 255} : Pixel{102, 204, 51, 255};
    EXPECT_EQ(pixel(), expected);
  }

  // Draws recorded before any state change since the last flush form a
  // segment of their own and are drawn (sorted as any other).
  TEST_F(Flush, DrawsBeforeAnyStateChange)
  {
    clearTarget();
    halfDestinationBlend();
    // This flush carries out the clear and the blend mode, so the two draws below are the first
    // thing recorded afterwards, with no state change ahead of them.
    driver->flush();
    quadCommand(false, colourProgram, flushRed);
    quadCommand(false, colourProgram, flushGreen);
    driver->flush();
    // Green runs first and is then halved by red, which shows that the draws were sorted like any
    // other segment and not lost.
    EXPECT_EQ(pixel(), (Pixel{204, 102, 0, 255}));
  }

  // A state change between draws splits the sort: nothing moves across it.
  TEST_F(Flush, StateChangeSplitsTheSort)
  {
    clearTarget();
    halfDestinationBlend();
    quadCommand(false, colourProgram, flushRed);
    quadCommand(false, colourProgram, flushGreen);
    // Winding has no effect on the pixels here; the call only has to stand between the draws.
    // Without the split, the run would be C, B, A and the pixel 204, 102, 51.
    driver->setFrontFace(Glimra::FACEWINDING_CCW);
    quadCommand(false, colourProgram, flushBlue);
    driver->flush();
    // B, A, then C.
    EXPECT_EQ(pixel(), (Pixel{102, 51, 204, 255}));
  }

  // Three textures bind on units 0, 1, 2 in the map's key order, each
  // sampler set to its texture's unit.
  TEST_F(Flush, TexturesOnUnitsInKeyOrder)
  {
    // Each texture is a single texel with a different value in the one channel that the shader
    // takes from it.
    const std::array<uint8_t, 4> colours[] = {{200, 0, 0, 255}, {0, 150, 0, 255}, {0, 0, 100, 255}};
    std::vector<std::unique_ptr<Glimra::Texture>> textures;
    for (const auto& colour : colours)
    {
      textures.push_back(std::make_unique<Glimra::Texture>());
      textures.back()->setData(1, 1, Glimra::PixelFormat::rgbaUByte(true), colour.data());
      textures.back()->setMinFilter(Glimra::Texture::FILTER_NEAREST);
    }
    // Inserted out of order: the map's order is a, b, c.
    const std::map<QByteArray, const Glimra::Texture*> map{
      {"c", textures[2].get()}, {"a", textures[0].get()}, {"b", textures[1].get()}};
    clearTarget();
    driver->setDepthMode(Glimra::DepthMode(Glimra::DepthMode::FUNCTION_ALWAYS));
    // Source times one plus destination times zero: the draw replaces the cleared pixel, so the
    // texture values arrive unchanged.
    driver->setBlendMode(Glimra::BlendMode(Glimra::BlendMode::EQUATION_ADD, Glimra::BlendMode::FUNCTION_ONE,
                                           Glimra::BlendMode::FUNCTION_ZERO));
    // The command gets a pointer to `map`, so the map and its textures are kept alive past the
    // flush.
    quadCommand(false, textureProgram, {}, 0.0f, &map);
    driver->flush();
    EXPECT_EQ(pixel(), (Pixel{200, 150, 100, 255}));
    Glimra::ProgramGL& programGL = driver->handle(textureProgram);
    for (int unit = 0; unit < 3; ++unit)
    {
      GLint sampler = -1;
      // Reads the sampler value stored in the program itself. `sampler` starts at -1, so a failed
      // query cannot pass for unit 0.
      gl().glGetUniformiv(programGL.handle(), programGL.uniformLocation(QByteArray(1, char('a' + unit))), &sampler);
      EXPECT_EQ(sampler, unit);
      // The 2D texture binding belongs to the active unit, so each unit has to be selected before
      // its binding is queried.
      gl().glActiveTexture(GLenum(GL_TEXTURE0 + unit));
      GLint bound = 0;
      gl().glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
      EXPECT_EQ(GLuint(bound), driver->findHandle(*textures[size_t(unit)])->handle()) << unit;
    }
    // The loop changed the active unit behind the driver's back. Setting it to the unit the driver
    // has on record brings GL and the driver's state into line again.
    gl().glActiveTexture(GLenum(GL_TEXTURE0 + state().activeTextureUnit));
  }

  // A uniform the program lacks is warned about once per command; the draws still happen.
  TEST_F(Flush, MissingUniformWarnsPerCommand)
  {
    // The capture has to exist before the flush, because binding the uniforms is what gives the
    // warnings.
    TestSupport::LogCapture log;
    clearTarget();
    halfDestinationBlend();
    // Translucent draws keep the recording order, so red is halved under green, as the pixel below
    // shows. The known uniforms of the same map are still applied, or the colours would be
    // missing.
    quadCommand(true, colourProgram, flushRed, 0.0f, nullptr, {{"missing", Glimra::ShaderUniform(1.0f)}});
    quadCommand(true, colourProgram, flushGreen, 0.0f, nullptr, {{"missing", Glimra::ShaderUniform(1.0f)}});
    driver->flush();
    // The whole list is compared, so an extra warning about any other uniform or setting fails the
    // test too.
    EXPECT_EQ(log.texts(Torvik::Trace::WARNING),
              QStringList({"RenderDriverGL - Cannot bind uniform missing - No such uniform",
                           "RenderDriverGL - Cannot bind uniform missing - No such uniform"}));
    EXPECT_EQ(pixel(), (Pixel{102, 204, 0, 255}));
  }

  // Multi-draw arrays come from the count arena: none for no draws.
  TEST_F(Flush, MultiDrawArrays)
  {
    clearTarget();
    uniforms = {{"colour", Glimra::ShaderUniform(flushBlue)},
                {"depth", Glimra::ShaderUniform(0.0f)},
                {"clip", Glimra::ShaderUniform(1.0f)}};
    // A command with zero draws is legal and still goes through the flush below, next to the one
    // that draws.
    Glimra::MultiDrawCommand& none =
      driver->createMultiDrawCommand(false, 0, vertices, uniformBlock, colourProgram, nullptr, &uniforms);
    EXPECT_EQ(none.drawCount, 0);
    EXPECT_EQ(none.offsets, nullptr);
    EXPECT_EQ(none.counts, nullptr);
    none.uniformSizeBytes = 16;
    Glimra::MultiDrawCommand& two =
      driver->createMultiDrawCommand(false, 2, vertices, uniformBlock, colourProgram, nullptr, &uniforms);
    ASSERT_NE(two.offsets, nullptr);
    ASSERT_NE(two.counts, nullptr);
    // Offsets and counts are two separate arrays of `drawCount` entries each, and the caller fills
    // them in before the flush.
    EXPECT_NE(two.offsets, two.counts);
    // Two triangles of the strip's first three and last three vertices: the whole quad.
    two.offsets[0] = 0;
    // The second draw starts a strip of its own at vertex 1. Its triangle 1, 2, 3 winds clockwise,
    // unlike in the full strip, so it would vanish if back faces were culled.
    two.offsets[1] = 1;
    two.counts[0] = 3;
    two.counts[1] = 3;
    two.primitiveType = Glimra::PRIMITIVE_TRIANGLE_STRIP;
    two.uniformSizeBytes = 16;
    driver->flush();
    // One pixel from each half: (1, 1) lies in the lower left triangle of the first draw, (6, 6)
    // in the upper right triangle of the second.
    EXPECT_EQ(pixel(1, 1), (Pixel{0, 0, 204, 255}));
    EXPECT_EQ(pixel(6, 6), (Pixel{0, 0, 204, 255}));
  }

  // Popping the last frame buffer records nothing: the one bound last stays bound.
  TEST_F(Flush, PoppingTheLastFrameBufferRecordsNothing)
  {
    clearTarget(0, 1, 0, 1);
    driver->flush();
    // The name is taken while the target is still on the stack, for comparison with the binding
    // after the pop.
    const GLuint name = driver->handle(target).handle();
    driver->popFrameBuffer();
    EXPECT_EQ(driver->frameBufferStackSize(), 0u);
    // Had the pop recorded a binding, this flush would carry it out and the query below would
    // return another name.
    driver->flush();
    GLint draw = 0;
    gl().glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
    EXPECT_EQ(GLuint(draw), name);
    EXPECT_EQ(pixel(), (Pixel{0, 255, 0, 255}));
    // Puts the stack back as the set-up left it.
    driver->pushFrameBuffer(target);
  }

  // A blit copies the bound read frame buffer's rectangle into the draw one.
  TEST_F(Flush, BlitCopiesBetweenFrameBuffers)
  {
    Glimra::FrameBuffer copy(Glimra::FrameBuffer::FRAMEBUFFER_TYPE_NORMAL);
    copy.setSize({flushSide, flushSide});
    // With the draw binding alone, pushing `copy` leaves `target` bound for reading, which gives
    // the blit a source and a destination that differ.
    copy.setTargetBind(Glimra::FrameBuffer::FRAMEBUFFER_BIND_DRAW);
    copy.createTextureAttachment(GL_COLOR_ATTACHMENT0, Glimra::PixelFormat::rgbaUByte(true));
    clearTarget(1, 0, 0, 1);
    driver->pushFrameBuffer(copy);
    // GL cuts both clears and blits to an enabled scissor, so the rectangle is set to the whole of
    // `copy`.
    driver->setScissor(Geomi::RectT<int>(0, 0, flushSide, flushSide));
    clearTarget(0, 0, 1, 1);
    // Only the lower left 4 by 4 pixels are copied. Pixel (1, 1) becomes red from `target`, while
    // (6, 6) keeps the blue that `copy` was cleared to.
    driver->blit(Geomi::RectT<int>(0, 0, 4, 4), Geomi::RectT<int>(0, 0, 4, 4), Glimra::CLEARMASK_COLOR,
                 Glimra::Texture::FILTER_NEAREST);
    driver->flush();
    // `copy` is a local object, so it is popped and the pop flushed before it goes out of scope.
    driver->popFrameBuffer();
    driver->flush();
    // The flush bound `copy` for drawing only, so it is bound for reading by hand before its
    // pixels can be checked.
    gl().glBindFramebuffer(GL_READ_FRAMEBUFFER, driver->handle(copy).handle());
    EXPECT_EQ(pixel(1, 1), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(pixel(6, 6), (Pixel{0, 0, 255, 255}));
    // Returns to the read binding the driver has on record, which the direct call above bypassed.
    gl().glBindFramebuffer(GL_READ_FRAMEBUFFER, state().currentReadFrameBuffer);
  }

  // An invalid texture takes no unit and no sampler record; the valid ones
  // still get the units they were bound to. Past eight valid textures the
  // rest get none, warned about once per program.
  TEST_F(Flush, InvalidAndSurplusTextures)
  {
    TestSupport::LogCapture log;
    std::vector<std::unique_ptr<Glimra::Texture>> textures;
    const uint8_t white[4] = {255, 255, 255, 255};
    for (int i = 0; i < 10; ++i)
    {
      textures.push_back(std::make_unique<Glimra::Texture>());
      textures.back()->setData(1, 1, Glimra::PixelFormat::rgbaUByte(true), white);
    }
    // No data was ever set, which leaves the texture invalid.
    Glimra::Texture invalid;
    ASSERT_FALSE(invalid.isValid());
    std::map<QByteArray, const Glimra::Texture*> map{
      {"a", &invalid}, {"b", textures[0].get()}, {"c", textures[1].get()}};
    // Texture i gets the key "x" plus i. The numbers have one digit, so the map's text order is
    // also their numeric order, after "a", "b" and "c".
    for (int i = 2; i < 10; ++i)
      map.emplace("x" + QByteArray::number(i), textures[size_t(i)].get());
    clearTarget();
    quadCommand(false, textureProgram, {}, 0.0f, &map);
    // A second command with the same program and the same surplus, to show that the warning is not
    // repeated.
    quadCommand(false, textureProgram, {}, 0.0f, &map);
    driver->flush();
    Glimra::ProgramGL& programGL = driver->handle(textureProgram);
    GLint sampler = -1;
    gl().glGetUniformiv(programGL.handle(), programGL.uniformLocation("c"), &sampler);
    // "a" is skipped without using up a unit, so "b" gets 0 and "c" gets 1. Counting map entries
    // instead would have given 1 and 2.
    EXPECT_EQ(sampler, 1);
    gl().glGetUniformiv(programGL.handle(), programGL.uniformLocation("b"), &sampler);
    EXPECT_EQ(sampler, 0);
    // x2 to x7 took units 2 to 7; x8 and x9 none.
    EXPECT_EQ(driver->findHandle(*textures[9]), nullptr);
    // Index 7 is x7, the eighth valid texture and the last to get a unit. Index 9 above was never
    // bound, so no GL object was made for it.
    EXPECT_NE(driver->findHandle(*textures[7]), nullptr);
    // The filter is needed because `textureProgram` has no `colour` uniform, and `quadCommand`
    // sets one, which brings warnings of its own.
    EXPECT_EQ(log.texts(Torvik::Trace::WARNING).filter("more than 8 valid textures").size(), 1);
  }

  // Planes are switched in list order. The software rasteriser clips by a
  // written distance even on a disabled plane, so the switch is read back
  // from GL rather than from pixels.
  TEST_F(Flush, ClipDistancePlanesSwitch)
  {
    driver->enableClipDistance({0, 2, 3});
    // Plane 3 is switched on and off within one frame, so it ends disabled only if the two lists
    // are applied in the order recorded. Plane 1 is in neither list and must stay off.
    driver->disableClipDistance({3});
    driver->flush();
    const std::pair<int, bool> rows[] = {{0, true}, {1, false}, {2, true}, {3, false}};
    for (auto [plane, enabled] : rows)
      EXPECT_EQ(gl().glIsEnabled(GLenum(GL_CLIP_DISTANCE0 + plane)) == GL_TRUE, enabled) << plane;
    // Also leaves no plane enabled behind this test.
    driver->disableClipDistance({0, 2});
    driver->flush();
    for (int plane = 0; plane < 4; ++plane)
      EXPECT_FALSE(gl().glIsEnabled(GLenum(GL_CLIP_DISTANCE0 + plane))) << plane;
  }

  /// One pipeline command's effect: what the frame records after a clear
  /// to black and where it reads.
  struct PipelineRow
  {
    // Becomes the last part of the test's name, so it must be unique within the suite and made of
    // letters, digits or underscores.
    const char* name;
    // Takes the base fixture because `FlushPipeline` is declared after this type. The rows cast it
    // back, which is valid since `EffectInPixels` passes an object of the derived class.
    std::function<void(Flush&)> record;
    int x;
    int y;
    Pixel expected;
  };

  // The rows' lambdas stand outside the class and cannot reach the protected members of `Flush`,
  // so this adds public helpers around them.
  class FlushPipeline : public Flush, public testing::WithParamInterface<PipelineRow>
  {
  public:
    void draw(const Geomi::Vector4T<float>& colour, float depth = 0.0f)
    {
      quadCommand(false, colourProgram, colour, depth);
    }
    void drawClipped()
    {
      // The -1 replaces the default `clip` of 1, so every vertex lies on the removed side of plane
      // 0.
      quadCommand(false, colourProgram, flushRed, 0.0f, nullptr, {{"clip", Glimra::ShaderUniform(-1.0f)}});
    }
    Glimra::RenderDriverGL& d() { return *driver; }
  };

  TEST_P(FlushPipeline, EffectInPixels)
  {
    clearTarget();
    // With the less test and replacing blend set here, a plain draw at depth 0 passes against the
    // cleared 1 and overwrites the pixel. A row then differs from that only by the state it
    // records itself.
    driver->setDepthMode(Glimra::DepthMode(Glimra::DepthMode::FUNCTION_LESS));
    driver->setBlendMode(Glimra::BlendMode(Glimra::BlendMode::EQUATION_ADD, Glimra::BlendMode::FUNCTION_ONE,
                                           Glimra::BlendMode::FUNCTION_ZERO));
    GetParam().record(*this);
    driver->flush();
    EXPECT_EQ(pixel(GetParam().x, GetParam().y), GetParam().expected);
    // Later tests start from the defaults.
    driver->setRenderBuffers(true, true, true);
    driver->setScissor(Geomi::RectT<int>(0, 0, flushSide, flushSide));
    driver->setViewport(Geomi::RectT<int>(0, 0, flushSide, flushSide));
    driver->setCullMode(Glimra::CullMode());
    driver->setFrontFace(Glimra::FACEWINDING_CCW);
    driver->disableClipDistance({0});
    driver->setDrawBuffers({GL_COLOR_ATTACHMENT0});
    // The resets are only recorded by the calls above; this carries them out.
    driver->flush();
  }

  const Geomi::Vector4T<float> flushWhite(1, 1, 1, 1);
  using R = Glimra::RenderDriverGL;

  INSTANTIATE_TEST_SUITE_P(
    Commands, FlushPipeline,
    testing::Values(PipelineRow{"clearColour",
                                [](Flush& f) {
                                  static_cast<FlushPipeline&>(f).d().clear(Glimra::CLEARMASK_COLOR,
                                                                           Torvik::ColorPMA(0, 0, 1, 1), 0.0, 0);
                                },
                                4,
                                4,
                                {0, 0, 255, 255}},
                    // Clearing depth to 0 makes a draw at depth 0 fail the less test; colour stays.
                    PipelineRow{"clearDepth",
                                [](Flush& f) {
                                  auto& p = static_cast<FlushPipeline&>(f);
                                  // The white colour must be ignored because the mask names depth
                                  // alone; if it were not, the pixel would come out white.
                                  p.d().clear(Glimra::CLEARMASK_DEPTH, Torvik::ColorPMA(1, 1, 1, 1), 0.0, 0);
                                  p.draw(flushWhite);
                                },
                                4,
                                4,
                                {0, 0, 0, 0}},
                    PipelineRow{"clearStencil",
                                [](Flush& f) {
                                  auto& p = static_cast<FlushPipeline&>(f);
                                  // Sets the stencil to 1 everywhere, so the first draw, which
                                  // asks for 1, passes and the second, which asks for 2, fails.
                                  p.d().clear(Glimra::CLEARMASK_STENCIL, Torvik::ColorPMA(1, 1, 1, 1), 1.0, 1);
                                  Glimra::StencilMode stencil;
                                  stencil.setFunction(Glimra::FACE_FRONT_AND_BACK, Glimra::StencilMode::FUNCTION_EQUAL,
                                                      1, 0xFF);
                                  p.d().setStencilMode(stencil);
                                  p.draw(flushWhite);
                                  Glimra::StencilMode other;
                                  other.setFunction(Glimra::FACE_FRONT_AND_BACK, Glimra::StencilMode::FUNCTION_EQUAL, 2,
                                                    0xFF);
                                  p.d().setStencilMode(other);
                                  // At -0.5 the blue quad is nearer than the white one and would
                                  // pass the depth test, so only the stencil test can keep it out.
                                  p.draw(flushBlue, -0.5f);
                                  // The resets shared by all rows do not cover the stencil mode,
                                  // so this row restores it itself.
                                  p.d().setStencilMode(Glimra::StencilMode());
                                },
                                4,
                                4,
                                {255, 255, 255, 255}},
                    PipelineRow{"colourWriteOff",
                                [](Flush& f) {
                                  auto& p = static_cast<FlushPipeline&>(f);
                                  p.d().setRenderBuffers(false, true, true);
                                  p.draw(flushWhite);
                                },
                                4,
                                4,
                                {0, 0, 0, 0}},
                    // With depth writes off the second draw behind the first still lands.
                    PipelineRow{"depthWriteOff",
                                [](Flush& f) {
                                  auto& p = static_cast<FlushPipeline&>(f);
                                  p.d().setRenderBuffers(true, false, true);
                                  p.draw(flushRed, -0.5f);
                                  // Splits the sort so that red really runs first. In one segment
                                  // blue would run first and the nearer red would cover it,
                                  // whatever the depth writes did.
                                  p.d().setFrontFace(Glimra::FACEWINDING_CCW);
                                  p.draw(flushBlue, 0.5f);
                                },
                                4,
                                4,
                                {0, 0, 204, 255}},
                    PipelineRow{"scissor",
                                [](Flush& f) {
                                  auto& p = static_cast<FlushPipeline&>(f);
                                  // Covers pixels 0 and 1 on each axis, so the red clear must not
                                  // reach (4, 4). The next row reads inside the same rectangle.
                                  p.d().setScissor(Geomi::RectT<int>(0, 0, 2, 2));
                                  p.d().clear(Glimra::CLEARMASK_COLOR, Torvik::ColorPMA(1, 0, 0, 1), 1.0, 0);
                                },
                                4,
                                4,
                                {0, 0, 0, 0}},
                    PipelineRow{"scissorInside",
                                [](Flush& f) {
                                  auto& p = static_cast<FlushPipeline&>(f);
                                  p.d().setScissor(Geomi::RectT<int>(0, 0, 2, 2));
                                  p.d().clear(Glimra::CLEARMASK_COLOR, Torvik::ColorPMA(1, 0, 0, 1), 1.0, 0);
                                },
                                1,
                                1,
                                {255, 0, 0, 255}},
                    PipelineRow{"viewport",
                                [](Flush& f) {
                                  auto& p = static_cast<FlushPipeline&>(f);
                                  // The quad's corners now map to the lower left 4 by 4 pixels, so
                                  // (6, 6) keeps the clear colour.
                                  p.d().setViewport(Geomi::RectT<int>(0, 0, 4, 4));
                                  p.draw(flushWhite);
                                },
                                6,
                                6,
                                {0, 0, 0, 0}},
                    PipelineRow{"viewportInside",
                                [](Flush& f) {
                                  auto& p = static_cast<FlushPipeline&>(f);
                                  p.d().setViewport(Geomi::RectT<int>(0, 0, 4, 4));
                                  p.draw(flushWhite);
                                },
                                1,
                                1,
                                {255, 255, 255, 255}},
                    // The quad winds counter-clockwise: culling back faces keeps it, front faces drops it.
                    PipelineRow{"cullBack",
                                [](Flush& f) {
                                  auto& p = static_cast<FlushPipeline&>(f);
                                  p.d().setCullMode(Glimra::CullMode(true, Glimra::FACE_BACK));
                                  p.draw(flushWhite);
                                },
                                4,
                                4,
                                {255, 255, 255, 255}},
                    PipelineRow{"cullFront",
                                [](Flush& f) {
                                  auto& p = static_cast<FlushPipeline&>(f);
                                  p.d().setCullMode(Glimra::CullMode(true, Glimra::FACE_FRONT));
                                  p.draw(flushWhite);
                                },
                                4,
                                4,
                                {0, 0, 0, 0}},
                    PipelineRow{"frontFaceClockwise",
                                [](Flush& f) {
                                  auto& p = static_cast<FlushPipeline&>(f);
                                  p.d().setCullMode(Glimra::CullMode(true, Glimra::FACE_BACK));
                                  // With clockwise as the front, the counter-clockwise quad
                                  // becomes a back face and is culled, the reverse of the
                                  // `cullBack` row.
                                  p.d().setFrontFace(Glimra::FACEWINDING_CW);
                                  p.draw(flushWhite);
                                },
                                4,
                                4,
                                {0, 0, 0, 0}},
                    PipelineRow{"clipDistanceOn",
                                [](Flush& f) {
                                  auto& p = static_cast<FlushPipeline&>(f);
                                  p.d().enableClipDistance({0});
                                  p.drawClipped();
                                },
                                4,
                                4,
                                {0, 0, 0, 0}},
                    // An enabled plane that the shader keeps positive lets the draw land.
                    PipelineRow{"clipDistanceOnPassing",
                                [](Flush& f) {
                                  auto& p = static_cast<FlushPipeline&>(f);
                                  p.d().enableClipDistance({0});
                                  p.draw(flushRed);
                                },
                                4,
                                4,
                                {204, 0, 0, 255}},
                    PipelineRow{"drawBuffersNone",
                                [](Flush& f) {
                                  auto& p = static_cast<FlushPipeline&>(f);
                                  // The shader's output goes nowhere, so the pixel keeps the clear
                                  // colour although the draw runs.
                                  p.d().setDrawBuffers({GL_NONE});
                                  p.draw(flushWhite);
                                },
                                4,
                                4,
                                {0, 0, 0, 0}},
                    PipelineRow{"drawBuffersColour",
                                [](Flush& f) {
                                  auto& p = static_cast<FlushPipeline&>(f);
                                  p.d().setDrawBuffers({GL_COLOR_ATTACHMENT0});
                                  p.draw(flushWhite);
                                },
                                4,
                                4,
                                {255, 255, 255, 255}}),
    [](const testing::TestParamInfo<PipelineRow>& info) { return std::string(info.param.name); });
}

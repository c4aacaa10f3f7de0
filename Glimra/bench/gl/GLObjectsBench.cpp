// GLObjectsBench.cpp - the driver's flush, texture upload by each method,
// pooled upload slices and frame read-back, each beside the plain GL calls
// that do the same work.
#include "GLBenchDriver.hpp"

#include <Glimra/gl/BufferGL.hpp>
#include <Glimra/gl/FrameBufferGL.hpp>
#include <Glimra/gl/FrameReadback.hpp>
#include <Glimra/gl/ProgramGL.hpp>
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/StateGL.hpp>
#include <Glimra/gl/TextureGL.hpp>
#include <Glimra/gl/UploadBufferPool.hpp>
#include <Glimra/gl/VertexArrayGL.hpp>
#include <Glimra/render/Buffer.hpp>
#include <Glimra/render/FrameBuffer.hpp>
#include <Glimra/render/InitOpenGL.hpp>
#include <Glimra/render/Program.hpp>
#include <Glimra/render/RenderCommand.hpp>
#include <Glimra/render/RenderManager.hpp>
#include <Glimra/render/Shader.hpp>
#include <Glimra/render/ShaderUniform.hpp>
#include <Glimra/render/Texture.hpp>
#include <Glimra/render/VertexArray.hpp>

#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector4T.hpp>

#include <QtGui/QGuiApplication>
#include <QtGui/QOffscreenSurface>
#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLFunctions_4_1_Core>
#include <QtGui/QOpenGLFunctions_4_5_Core>

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace
{
  using GLObjectsBenchDriver = GlimraBench::GLBenchDriver;

  // The input name `position` must match the attribute name in FlushScene's vertex description.
  const char* const globjectsVertex = "#version 410 core\n"
                                      "in vec2 position;\n"
                                      "void main() { gl_Position = vec4(position, 0.0, 1.0); }\n";
  // The result depends on both `image` and `colour`, so both stay active uniforms with valid
  // locations. The fixed coordinate keeps the cost per pixel small.
  const char* const globjectsFragment = "#version 410 core\n"
                                        "uniform sampler2D image;\n"
                                        "uniform vec4 colour;\n"
                                        "out vec4 fragColour;\n"
                                        "void main() { fragColour = colour * texture(image, vec2(0.5)); }\n";

  // Program i % 50 and texture i % 20 repeat together every 100 commands, so there are 100
  // distinct pairs, each used 100 times. In recording order every command changes both program and
  // texture from the one before.
  constexpr int flushCommands = 10000;
  constexpr int flushPrograms = 50;
  constexpr int flushTextures = 20;
  constexpr int flushSide = 16;

  /// 50 programs (one text each), 20 textures and a small target: the
  /// commands cost their state changes and calls, not pixels.
  struct FlushScene
  {
    Glimra::Buffer positions;
    Glimra::Buffer uniformBlock;
    Glimra::VertexArray vertices;
    std::vector<std::unique_ptr<Glimra::Program>> programs;
    std::vector<std::unique_ptr<Glimra::Texture>> textures;
    Glimra::FrameBuffer target{Glimra::FrameBuffer::FRAMEBUFFER_TYPE_NORMAL};
    // Four corners in triangle strip order, already in clip space, so the two triangles cover the
    // whole target.
    std::array<float, 8> quad = {-1, -1, 1, -1, -1, 1, 1, 1};
    std::array<uint8_t, 256> block{};
    std::array<uint8_t, 4> white = {255, 255, 255, 255};

    FlushScene()
    {
      Glimra::VertexDescription description;
      description.addAttribute<Geomi::Vector2T<float>>("position");
      positions.setData(quad.data(), sizeof(quad), Glimra::Buffer::USAGE_STATIC_DRAW, 0);
      vertices.addBinding(positions, description);
      // The shaders declare no uniform block, so these zero bytes do not affect the picture. The
      // buffer is there so that each draw has a range to bind.
      uniformBlock.setData(block.data(), block.size(), Glimra::Buffer::USAGE_DYNAMIC_DRAW, 0);
      for (int p = 0; p < flushPrograms; ++p)
      {
        auto program = std::make_unique<Glimra::Program>();
        program->addShader(globjectsVertex, Glimra::Shader::VERTEX);
        // The number goes into a trailing comment, for example "// 7", so the 50 sources differ as
        // text while doing the same work.
        program->addShader(QByteArray(globjectsFragment) + "// " + QByteArray::number(p) + "\n",
                           Glimra::Shader::FRAGMENT);
        program->setVertexDescription(description);
        programs.push_back(std::move(program));
      }
      for (int t = 0; t < flushTextures; ++t)
      {
        textures.push_back(std::make_unique<Glimra::Texture>());
        // A single white texel samples as 1 in every channel, so the output is simply `colour`.
        textures.back()->setData(1, 1, Glimra::PixelFormat::rgbaUByte(true), white.data());
      }
      target.setSize({flushSide, flushSide});
      target.createTextureAttachment(GL_COLOR_ATTACHMENT0, Glimra::PixelFormat::rgbaUByte(true));
    }
  };

  // The driver: record 10,000 draws (program i % 50, texture i % 20) and flush.
  void BM_FlushDriver(benchmark::State& state)
  {
    // Declared before the scene, so the scene is destroyed first, while the driver and its context
    // still exist. The other benchmarks here keep the same order.
    GLObjectsBenchDriver bench;
    if (!bench.driver)
    {
      state.SkipWithError("no GL 4.1 core context");
      return;
    }
    FlushScene scene;
    Glimra::RenderDriverGL& driver = *bench.driver;
    // Commands receive the addresses of these maps, so the vector is filled completely before the
    // first address is taken; later growth would move the elements.
    std::vector<std::map<QByteArray, const Glimra::Texture*>> maps;
    for (const auto& texture : scene.textures)
      maps.push_back({{"image", texture.get()}});
    std::map<QByteArray, Glimra::ShaderUniform> uniforms{
      {"colour", Glimra::ShaderUniform(Geomi::Vector4T<float>(1, 0.5f, 0.25f, 1))}};
    // One frame: the target is pushed, the commands are recorded and flushed while it is on top,
    // and then it is popped.
    auto frame = [&] {
      driver.pushFrameBuffer(scene.target);
      for (int i = 0; i < flushCommands; ++i)
      {
        Glimra::RenderCommand& command = driver.createRenderCommand(false, scene.vertices, scene.uniformBlock,
                                                                    *scene.programs[size_t(i % flushPrograms)],
                                                                    &maps[size_t(i % flushTextures)], &uniforms);
        // A strip of four vertices and 16 bytes of uniform data, the same figures as in the plain
        // GL loop.
        command.primitiveType = Glimra::PRIMITIVE_TRIANGLE_STRIP;
        command.primitiveCount = 4;
        command.uniformSizeBytes = 16;
      }
      driver.flush();
      driver.popFrameBuffer();
      // Waits for the GL to complete the draws, so the measured time includes their execution and
      // not just their submission. The plain loop ends its pass the same way.
      bench.gl->glFinish();
    };
    frame(); // links the programs and uploads the textures once
    for (auto _ : state)
      frame();
    state.SetItemsProcessed(state.iterations() * flushCommands);
  }
  BENCHMARK(BM_FlushDriver)->Unit(benchmark::kMillisecond);

  // The same draws issued by a plain GL loop in recording order: every bind
  // and uniform set as it comes.
  void BM_FlushPlainGL(benchmark::State& state)
  {
    GLObjectsBenchDriver bench;
    if (!bench.driver)
    {
      state.SkipWithError("no GL 4.1 core context");
      return;
    }
    QOpenGLFunctions_4_1_Core& gl = *bench.gl;
    FlushScene scene;
    Glimra::RenderDriverGL& driver = *bench.driver;
    // Made through the driver so that the GL objects are the same.
    std::vector<GLuint> programs;
    std::vector<GLint> colourLocations;
    std::vector<GLint> imageLocations;
    for (const auto& program : scene.programs)
    {
      // Handles and uniform locations are looked up once, before timing, so the loop below
      // contains only the binds, uniform sets and draws.
      auto& programGL = driver.handle(*program);
      programs.push_back(programGL.handle());
      colourLocations.push_back(programGL.uniformLocation("colour"));
      imageLocations.push_back(programGL.uniformLocation("image"));
    }
    std::vector<GLuint> textures;
    for (const auto& texture : scene.textures)
    {
      auto& textureGL = driver.handle(*texture);
      // The plain loop never goes through the driver's flush, so the texture contents are uploaded
      // explicitly here, as is the uniform buffer below.
      textureGL.upload(*texture, 0, {});
      textures.push_back(textureGL.handle());
    }
    // The vertex array is obtained with the first program but drawn with all 50. This relies on
    // `position` having the same location in each, and they share one vertex shader and
    // description.
    auto& vertexArray = driver.handle(scene.vertices, &driver.handle(*scene.programs[0]));
    auto& uniformGL = driver.handle(scene.uniformBlock);
    uniformGL.upload(scene.uniformBlock, Glimra::Buffer::BUFFER_UNIFORM);
    auto& target = driver.handle(scene.target);
    target.bind();
    const float colour[4] = {1, 0.5f, 0.25f, 1};
    for (auto _ : state)
    {
      gl.glBindFramebuffer(GL_FRAMEBUFFER, target.handle());
      for (int i = 0; i < flushCommands; ++i)
      {
        const size_t p = size_t(i % flushPrograms);
        gl.glUseProgram(programs[p]);
        gl.glActiveTexture(GL_TEXTURE0);
        gl.glBindTexture(GL_TEXTURE_2D, textures[size_t(i % flushTextures)]);
        gl.glBindVertexArray(vertexArray.handle());
        // The sampler is set to 0 because the texture was bound to unit GL_TEXTURE0.
        gl.glUniform1i(imageLocations[p], 0);
        gl.glUniform4fv(colourLocations[p], 1, colour);
        gl.glBindBufferRange(GL_UNIFORM_BUFFER, 0, uniformGL.handle(), 0, 16);
        gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
      }
      gl.glBindVertexArray(0);
      gl.glFinish();
    }
    // The raw calls changed bindings without the driver's knowledge, so its record is corrected
    // before the scene is torn down. The vertex array really is 0 after the unbind above; the
    // program is set to ~0u, a value that matches none of the programs used here.
    driver.stateGl().currentVertexArray = 0;
    driver.stateGl().currentProgram = ~0u;
    state.SetItemsProcessed(state.iterations() * flushCommands);
  }
  BENCHMARK(BM_FlushPlainGL)->Unit(benchmark::kMillisecond);

  constexpr int uploadSide = 4096;

  std::vector<uint8_t> globjectsImage()
  {
    std::vector<uint8_t> bytes(size_t(uploadSide) * uploadSide * 4);
    // The multiplication runs before the shift, and the cast keeps bits 24 to 31 of the product: i
    // = 1 gives 158, i = 2 gives 60. Neighbouring bytes therefore differ widely, but the image is
    // the same each time.
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = uint8_t(i * 2654435761u >> 24);
    return bytes;
  }

  // A whole 4096 x 4096 RGBA image by one upload method (the argument).
  void BM_TextureUploadMethod(benchmark::State& state)
  {
    GLObjectsBenchDriver bench;
    if (!bench.driver)
    {
      state.SkipWithError("no GL 4.1 core context");
      return;
    }
    // The upload method is a global default, so the old value is kept here and put back at the end
    // for whatever runs next.
    const auto previous = Glimra::TextureGL::defaultUploadMethod();
    // Set before the texture's GL object is requested, so the object is created with the chosen
    // method already in force. The argument runs from 0 to 4.
    Glimra::TextureGL::setDefaultUploadMethod(Glimra::UploadMethod(state.range(0)));
    const std::vector<uint8_t> image = globjectsImage();
    Glimra::Texture texture;
    texture.setData(uploadSide, uploadSide, Glimra::PixelFormat::rgbaUByte(true), image.data());
    Glimra::TextureGL& object = bench.driver->handle(texture);
    // This first upload is left out of the timing, so the loop measures repeated uploads to an
    // existing texture, as the plain version does.
    object.upload(texture, 0, {});
    bench.gl->glFinish();
    for (auto _ : state)
    {
      // Marks the full image as changed again before each upload, so that every iteration has all
      // 64 MiB to send.
      texture.addDirtyRect(QRect(0, 0, uploadSide, uploadSide));
      object.upload(texture, 0, {});
      bench.gl->glFinish();
    }
    Glimra::TextureGL::setDefaultUploadMethod(previous);
    state.SetBytesProcessed(state.iterations() * int64_t(image.size()));
  }
  BENCHMARK(BM_TextureUploadMethod)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

  // One glTexSubImage2D of the same image into storage made once.
  void BM_TextureUploadPlainGL(benchmark::State& state)
  {
    GLObjectsBenchDriver bench;
    if (!bench.driver)
    {
      state.SkipWithError("no GL 4.1 core context");
      return;
    }
    QOpenGLFunctions_4_1_Core& gl = *bench.gl;
    const std::vector<uint8_t> image = globjectsImage();
    GLuint texture = 0;
    gl.glGenTextures(1, &texture);
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    // The null pointer reserves storage without sending pixels, which leaves the transfer itself
    // to the timed loop.
    gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, uploadSide, uploadSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // A row is 4096 * 4 = 16384 bytes, a multiple of 8, so this alignment adds no padding and
    // matches the tightly packed vector.
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
    for (auto _ : state)
    {
      gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, uploadSide, uploadSide, GL_RGBA, GL_UNSIGNED_BYTE, image.data());
      gl.glFinish();
    }
    gl.glDeleteTextures(1, &texture);
    state.SetBytesProcessed(state.iterations() * int64_t(image.size()));
  }
  BENCHMARK(BM_TextureUploadPlainGL)->Unit(benchmark::kMillisecond);

  constexpr size_t sliceBytes = 256 * 1024;

  // A pool slice per upload: handed out, written with glBufferSubData, given back.
  void BM_UploadSlicePooled(benchmark::State& state)
  {
    GLObjectsBenchDriver bench;
    if (!bench.driver)
    {
      state.SkipWithError("no GL 4.1 core context");
      return;
    }
    const std::vector<uint8_t> bytes(sliceBytes, 3);
    Glimra::UploadBufferPool& pool = bench.driver->uploadPool();
    for (auto _ : state)
    {
      // The slice is local to the loop body, so its destructor runs at the end of each iteration,
      // before the next one is allocated.
      Glimra::UploadBufferRef slice = pool.allocate(sliceBytes);
      slice.upload(Glimra::Buffer::BUFFER_UNPACK, 0, bytes.size(), bytes.data());
      // While a buffer is bound here, GL reads pixel pointers as offsets into it, so the binding
      // is cleared after each upload.
      bench.gl->glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    }
    // Called once after the timed loop, so the result covers the cost of issuing the uploads and
    // not of waiting for them. The version with new buffers does the same.
    bench.gl->glFinish();
    state.SetBytesProcessed(state.iterations() * int64_t(sliceBytes));
  }
  BENCHMARK(BM_UploadSlicePooled);

  // A new GL buffer per upload: made, filled, deleted.
  void BM_UploadSliceGenBuffers(benchmark::State& state)
  {
    GLObjectsBenchDriver bench;
    if (!bench.driver)
    {
      state.SkipWithError("no GL 4.1 core context");
      return;
    }
    QOpenGLFunctions_4_1_Core& gl = *bench.gl;
    const std::vector<uint8_t> bytes(sliceBytes, 3);
    for (auto _ : state)
    {
      GLuint buffer = 0;
      gl.glGenBuffers(1, &buffer);
      gl.glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
      gl.glBufferData(GL_PIXEL_UNPACK_BUFFER, GLsizeiptr(bytes.size()), bytes.data(), GL_DYNAMIC_DRAW);
      gl.glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
      // GL allows a buffer to be deleted while earlier commands may still need it, so no wait is
      // required here.
      gl.glDeleteBuffers(1, &buffer);
    }
    gl.glFinish();
    state.SetBytesProcessed(state.iterations() * int64_t(sliceBytes));
  }
  BENCHMARK(BM_UploadSliceGenBuffers);

  constexpr int readWidth = 1920;
  constexpr int readHeight = 1080;

  /// A 1920 x 1080 frame buffer with a colour that changes per frame.
  struct ReadScene
  {
    // Held by reference, so the GL driver object must outlive the scene; its destructor makes GL
    // calls as well.
    QOpenGLFunctions_4_1_Core& gl;
    GLuint frameBuffer = 0;
    GLuint colour = 0;
    explicit ReadScene(QOpenGLFunctions_4_1_Core& gl) : gl(gl)
    {
      gl.glGenFramebuffers(1, &frameBuffer);
      gl.glGenRenderbuffers(1, &colour);
      gl.glBindRenderbuffer(GL_RENDERBUFFER, colour);
      gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, readWidth, readHeight);
      // The frame buffer stays bound after the constructor. draw() and the read-backs rely on
      // this, as neither benchmark binds it again.
      gl.glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer);
      gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
      // A scissor rectangle also limits glClear, so the test is turned off to let draw() fill the
      // whole frame.
      gl.glDisable(GL_SCISSOR_TEST);
    }
    ~ReadScene()
    {
      gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
      gl.glDeleteRenderbuffers(1, &colour);
      gl.glDeleteFramebuffers(1, &frameBuffer);
    }
    void draw(int frame)
    {
      // Red steps through 0/7 to 6/7 and starts over: frame 8 gives 1/7. Consecutive frames
      // therefore never have the same colour.
      gl.glClearColor(float(frame % 7) / 7.0f, 0.5f, 0.25f, 1.0f);
      gl.glClear(GL_COLOR_BUFFER_BIT);
    }
  };

  // Each frame drawn, captured, and the frame of two captures ago read on the CPU.
  void BM_FrameReadback(benchmark::State& state)
  {
    GLObjectsBenchDriver bench;
    if (!bench.driver)
    {
      state.SkipWithError("no GL 4.1 core context");
      return;
    }
    ReadScene scene(*bench.gl);
    Glimra::FrameReadback readback(*bench.gl);
    int frame = 0;
    uint64_t sum = 0;
    for (auto _ : state)
    {
      scene.draw(frame);
      auto result = readback.capture(readWidth, readHeight, unsigned(frame++));
      // There are two levels to check: an empty outer result is an error and ends the run, while
      // an empty inner one only means that no earlier frame is ready yet, as in the first
      // captures.
      if (!result)
      {
        state.SkipWithError(result.error().toUtf8().constData());
        break;
      }
      // The offset 1920 * 4 * 500 + 8 is the first byte of pixel 2 in row 500. Reading it makes
      // the CPU touch the returned data.
      if (*result)
        sum += (*result)->data[size_t(readWidth) * 4 * 500 + 8];
    }
    benchmark::DoNotOptimize(sum);
    // Released explicitly while the context is still current, before the scene and the driver are
    // destroyed.
    readback.release();
    state.SetBytesProcessed(state.iterations() * int64_t(readWidth) * readHeight * 4);
  }
  BENCHMARK(BM_FrameReadback)->Unit(benchmark::kMillisecond);

  // Each frame drawn and read at once with a synchronous glReadPixels.
  void BM_FrameReadPixelsSync(benchmark::State& state)
  {
    GLObjectsBenchDriver bench;
    if (!bench.driver)
    {
      state.SkipWithError("no GL 4.1 core context");
      return;
    }
    ReadScene scene(*bench.gl);
    std::vector<uint8_t> pixels(size_t(readWidth) * readHeight * 4);
    int frame = 0;
    uint64_t sum = 0;
    for (auto _ : state)
    {
      scene.draw(frame++);
      // A row takes 1920 * 4 = 7680 bytes, a multiple of 4, so rows are written without padding
      // and fill the vector exactly.
      bench.gl->glPixelStorei(GL_PACK_ALIGNMENT, 4);
      // With client memory as the destination, the call returns only once the pixels have arrived.
      // The loop therefore needs no glFinish, and the wait is part of the measured time.
      bench.gl->glReadPixels(0, 0, readWidth, readHeight, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
      // The same byte offset as in the asynchronous version, so both do equal work on the CPU
      // side.
      sum += pixels[size_t(readWidth) * 4 * 500 + 8];
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(state.iterations() * int64_t(readWidth) * readHeight * 4);
  }
  BENCHMARK(BM_FrameReadPixelsSync)->Unit(benchmark::kMillisecond);
}

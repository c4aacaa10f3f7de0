// ProgramBench.cpp - a driver's program lookup by hash, as every draw of a
// frame makes it, beside compiling and linking the same two shaders for each
// use; and the program hash itself, cached beside recomputed.
#include <Glimra/gl/ProgramGL.hpp>
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/render/Program.hpp>
#include <Glimra/render/Shader.hpp>
#include <Glimra/render/VertexDescription.hpp>

#include <Geomi/Vector2T.hpp>

#include <QtGui/QGuiApplication>
#include <QtGui/QOffscreenSurface>
#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLFunctions_4_1_Core>
#include <QtGui/QOpenGLFunctions_4_5_Core>

#include <benchmark/benchmark.h>

#include <memory>

namespace Glimra
{
  // An empty class is enough here: the benchmark only needs an object whose reference it can hand
  // to the RenderDriverGL constructor.
  class GfxDriver
  {};
}

namespace
{
  // Both benchmarks feed on these two texts, so their costs compare the same program. The names
  // inside are used elsewhere: "position" has to match the attribute added in benchProgram, and
  // "colour" is the uniform both loops look up.
  const char* const benchVertex = "#version 410 core\n"
                                  "in vec2 position;\n"
                                  "uniform mat4 transform;\n"
                                  "void main() { gl_Position = transform * vec4(position, 0.0, 1.0); }\n";
  const char* const benchFragment = "#version 410 core\n"
                                    "uniform vec4 colour;\n"
                                    "out vec4 fragColour;\n"
                                    "void main() { fragColour = colour; }\n";

  // A 4.1 core context made current on the benchmark's thread.
  struct BenchContext
  {
    // Declared before the context, so it is destroyed after it and the context never outlives the
    // surface it is current on.
    QOffscreenSurface surface;
    QOpenGLContext context;
    // Stays null when the context can't be created or made current, which is what the benchmarks
    // test before they skip. The object belongs to the Qt context and must not be deleted here.
    QOpenGLFunctions_4_1_Core* gl = nullptr;

    BenchContext()
    {
      // One format serves surface and context, so the two are compatible. It has to be set before
      // each create call, which is when Qt reads it.
      QSurfaceFormat format;
      format.setVersion(4, 1);
      format.setProfile(QSurfaceFormat::CoreProfile);
      surface.setFormat(format);
      surface.create();
      context.setFormat(format);
      if (context.create() && context.makeCurrent(&surface))
      {
        gl = context.versionFunctions<QOpenGLFunctions_4_1_Core>();
        gl->initializeOpenGLFunctions();
      }
    }
  };

  // The attribute type goes with the shader: a Vector2T of floats supplies the vec2 input named
  // "position".
  Glimra::Program benchProgram()
  {
    Glimra::Program program;
    program.addShader(benchVertex, Glimra::Shader::VERTEX);
    program.addShader(benchFragment, Glimra::Shader::FRAGMENT);
    Glimra::VertexDescription description;
    description.addAttribute<Geomi::Vector2T<float>>("position");
    program.setVertexDescription(description);
    return program;
  }

  // The driver's lookup of an already linked program, then its bind.
  void BM_ProgramHandleByHash(benchmark::State& state)
  {
    BenchContext context;
    if (!context.gl)
    {
      state.SkipWithError("no GL 4.1 core context");
      return;
    }
    Glimra::GfxDriver gfx;
    // Declared after the context, the driver is destroyed first, while its GL context still
    // exists.
    Glimra::RenderDriverGL driver(gfx, 0, QGuiApplication::primaryScreen(), context.context.format());
    // The 4.5 functions go in as a pointer, since Qt returns null for them when the context offers
    // only 4.1.
    driver.initGl(*context.gl, context.context.versionFunctions<QOpenGLFunctions_4_5_Core>());
    const Glimra::Program program = benchProgram();
    // The first lookup is made outside the loop, so that the timed ones find a program the driver
    // has already been asked for.
    driver.handle(program).bind();
    for (auto _ : state)
    {
      Glimra::ProgramGL& linked = driver.handle(program);
      linked.bind();
      benchmark::DoNotOptimize(linked.uniformLocation("colour"));
    }
  }
  BENCHMARK(BM_ProgramHandleByHash);

  // The same use with the two shaders compiled and linked each time.
  void BM_ProgramCompileAndLinkEachUse(benchmark::State& state)
  {
    BenchContext context;
    if (!context.gl)
    {
      state.SkipWithError("no GL 4.1 core context");
      return;
    }
    QOpenGLFunctions_4_1_Core& gl = *context.gl;
    for (auto _ : state)
    {
      // Nothing survives an iteration: program and shaders are created, used and deleted within
      // it, so every pass pays for the full build.
      const GLuint program = gl.glCreateProgram();
      for (const auto& [type, text] :
           {std::pair{GLenum(GL_VERTEX_SHADER), benchVertex}, std::pair{GLenum(GL_FRAGMENT_SHADER), benchFragment}})
      {
        const GLuint shader = gl.glCreateShader(type);
        gl.glShaderSource(shader, 1, &text, nullptr);
        gl.glCompileShader(shader);
        gl.glAttachShader(program, shader);
        // Deleting an attached shader only marks it; GL frees it once the program that holds it is
        // deleted below.
        gl.glDeleteShader(shader);
      }
      gl.glLinkProgram(program);
      gl.glUseProgram(program);
      // The query needs the result of the link, so an implementation that links in the background
      // has to finish within the iteration.
      benchmark::DoNotOptimize(gl.glGetUniformLocation(program, "colour"));
      // Unbound first, because GL puts off deleting a program that is still in use.
      gl.glUseProgram(0);
      gl.glDeleteProgram(program);
    }
  }
  BENCHMARK(BM_ProgramCompileAndLinkEachUse);
}

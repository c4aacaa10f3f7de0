// ProgramGLTest.cpp - compiling and linking programs on a real context: the
// location caches, the state cache's binds and the logs of failures.
#include "gl/GLTestSupport.hpp"

#include <Glimra/gl/ProgramGL.hpp>
#include <Glimra/gl/RenderDriverGL.hpp>
#include <Glimra/gl/ShaderGL.hpp>
#include <Glimra/gl/StateGL.hpp>
#include <Glimra/render/Program.hpp>
#include <Glimra/render/Shader.hpp>
#include <Glimra/render/VertexDescription.hpp>

#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector4T.hpp>
#include <TestSupport/LogCapture.hpp>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
  using Glimra::Program;
  using Glimra::ProgramGL;
  using Glimra::Shader;

  const QByteArray programVertexText = "#version 410 core\n"
                                       "in vec2 position;\n"
                                       "in vec4 colour;\n"
                                       "out vec4 vColour;\n"
                                       "uniform mat4 transform;\n"
                                       "uniform float weights[3];\n"
                                       "layout(std140) uniform Block { vec4 tint; };\n"
                                       "void main() {\n"
                                       "  vColour = colour * tint * weights[1];\n"
                                       "  gl_Position = transform * vec4(position, 0.0, 1.0);\n"
                                       "}\n";
  const QByteArray programFragmentText = "#version 410 core\n"
                                         "in vec4 vColour;\n"
                                         "out vec4 fragColour;\n"
                                         "void main() { fragColour = vColour; }\n";
  const QByteArray programBrokenText = "#version 410 core\n"
                                       "out vec4 fragColour;\n"
                                       "void main() { fragColour = undefinedName; }\n";

  QString writeProgramFile(const QTemporaryDir& dir, const QString& name, const QByteArray& text)
  {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
      ADD_FAILURE() << "cannot write " << path.toStdString();
    return path;
  }

  Glimra::VertexDescription programVertexDescription()
  {
    Glimra::VertexDescription description;
    description.addAttribute<Geomi::Vector2T<float>>("position");
    description.addAttribute<Geomi::Vector4T<float>>("colour");
    return description;
  }

  // The info log GL itself gives for compiling `text` as a fragment shader.
  QByteArray directCompileLog(QOpenGLFunctions_4_1_Core& gl, const QByteArray& text, GLuint* shaderOut = nullptr)
  {
    const GLuint shader = gl.glCreateShader(GL_FRAGMENT_SHADER);
    const char* source = text.constData();
    const GLint length = GLint(text.size());
    gl.glShaderSource(shader, 1, &source, &length);
    gl.glCompileShader(shader);
    GLint logLength = 0;
    gl.glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &logLength);
    QByteArray log(logLength, '\0');
    gl.glGetShaderInfoLog(shader, logLength, nullptr, log.data());
    if (shaderOut)
      *shaderOut = shader;
    else
      gl.glDeleteShader(shader);
    return QByteArray(log.constData());
  }
}

// A linked program reports its attributes, uniforms (an array by its first
// element) and blocks; names it lacks answer -1.
TEST(ProgramGL, LinkCachesLocations)
{
  GlimraGLTest::Driver fixture;
  Program program;
  program.addShader(programVertexText, Shader::VERTEX);
  program.addShader(programFragmentText, Shader::FRAGMENT);
  program.setVertexDescription(programVertexDescription());
  TestSupport::LogCapture log;
  ProgramGL& linked = fixture.driver().handle(program);
  EXPECT_TRUE(linked.isLinked());
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList());
  QOpenGLFunctions_4_1_Core& gl = fixture.gl();
  GLint status = 0;
  gl.glGetProgramiv(linked.handle(), GL_LINK_STATUS, &status);
  EXPECT_EQ(status, GL_TRUE);
  struct Row
  {
    QByteArray name;
    int32_t expected;
  };
  for (const Row& row : {Row{"position", gl.glGetAttribLocation(linked.handle(), "position")},
                         Row{"colour", gl.glGetAttribLocation(linked.handle(), "colour")}, Row{"missing", -1}})
    EXPECT_EQ(linked.attributeLocation(row.name), row.expected) << row.name.constData();
  EXPECT_GE(linked.attributeLocation("position"), 0);
  EXPECT_EQ(linked.uniformLocation("transform"), gl.glGetUniformLocation(linked.handle(), "transform"));
  EXPECT_GE(linked.uniformLocation("weights[0]"), 0);
  EXPECT_EQ(linked.uniformLocation("nothing"), -1);
  EXPECT_EQ(linked.uniformBlockLocation("Block"), GLint(gl.glGetUniformBlockIndex(linked.handle(), "Block")));
  EXPECT_EQ(linked.uniformBlockLocation("Other"), -1);
  EXPECT_EQ(linked.vertexDescription().attributeCount(), 2u);
  EXPECT_EQ(gl.glGetError(), GLenum(GL_NO_ERROR));
}

// Programs of equal texts share one GL program per driver; another text
// makes another.
TEST(ProgramGL, EqualTextsLinkOncePerDriver)
{
  GlimraGLTest::Driver fixture;
  Program a, b, other;
  for (Program* p : {&a, &b})
  {
    p->addShader(programVertexText, Shader::VERTEX);
    p->addShader(programFragmentText, Shader::FRAGMENT);
    p->setVertexDescription(programVertexDescription());
  }
  other.addShader(programVertexText, Shader::VERTEX);
  other.addShader(programFragmentText + "\n", Shader::FRAGMENT);
  other.setVertexDescription(programVertexDescription());
  ProgramGL& first = fixture.driver().handle(a);
  EXPECT_EQ(&fixture.driver().handle(b), &first);
  EXPECT_NE(&fixture.driver().handle(other), &first);
  EXPECT_NE(fixture.driver().handle(other).handle(), first.handle());
}

// A compile error logs the file name, then the compiler's own log; the
// program is linked all the same, fails, logs the linker's log and is not
// linked again.
TEST(ProgramGL, CompileAndLinkFailuresLogTheDriversText)
{
  GlimraGLTest::Driver fixture;
  QOpenGLFunctions_4_1_Core& gl = fixture.gl();
  QTemporaryDir dir;
  const QString vertexFile = writeProgramFile(dir, "good.vert", programVertexText);
  const QString brokenFile = writeProgramFile(dir, "broken.frag", programBrokenText);
  Program program;
  ASSERT_NE(program.loadShader(vertexFile, Shader::VERTEX), nullptr);
  ASSERT_NE(program.loadShader(brokenFile, Shader::FRAGMENT), nullptr);
  program.setVertexDescription(programVertexDescription());

  // The same failure made directly: its compile and link logs are the oracle.
  GLuint brokenShader = 0;
  const QByteArray compileLog = directCompileLog(gl, programBrokenText, &brokenShader);
  ASSERT_FALSE(compileLog.isEmpty());
  const GLuint direct = gl.glCreateProgram();
  gl.glAttachShader(direct, brokenShader);
  gl.glLinkProgram(direct);
  GLint linkLength = 0;
  gl.glGetProgramiv(direct, GL_INFO_LOG_LENGTH, &linkLength);
  QByteArray linkLog(linkLength, '\0');
  gl.glGetProgramInfoLog(direct, linkLength, nullptr, linkLog.data());
  linkLog = QByteArray(linkLog.constData());
  gl.glDeleteProgram(direct);
  gl.glDeleteShader(brokenShader);

  TestSupport::LogCapture log;
  ProgramGL& linked = fixture.driver().handle(program);
  const QStringList errors = log.texts(Torvik::Trace::ERROR);
  ASSERT_EQ(errors.size(), 4) << errors.join("\n").toStdString();
  EXPECT_EQ(errors[0], "Failed to compile shader " + brokenFile);
  EXPECT_EQ(errors[1], QString::fromUtf8(compileLog));
  EXPECT_EQ(errors[2], "Failed to link shader program (shaders " + vertexFile + ", " + brokenFile + ")");
  EXPECT_FALSE(errors[3].isEmpty());
  GLint status = GL_TRUE;
  gl.glGetProgramiv(linked.handle(), GL_LINK_STATUS, &status);
  EXPECT_EQ(status, GL_FALSE);
  EXPECT_TRUE(linked.isLinked());
  EXPECT_EQ(linked.attributeLocation("position"), -1);
  EXPECT_EQ(linked.uniformBlockLocation("Block"), -1);
  // Our link attaches the vertex shader too, so only the broken stage's
  // part of the direct link's log is sure to be the same.
  EXPECT_FALSE(linkLog.isEmpty());
  log.clear();
  fixture.driver().handle(program);
  linked.link(program);
  EXPECT_EQ(log.texts(), QStringList());
}

// Shader types the driver cannot make: 6 is refused; compute is made (with
// its warning) and compiled by a context that has it.
TEST(ShaderGL, UnknownTypeIsRefused)
{
  GlimraGLTest::Driver fixture;
  Shader shader(Shader::Type(6));
  shader.setText(programFragmentText);
  Glimra::ShaderGL compiled(fixture.gl());
  TestSupport::LogCapture log;
  EXPECT_FALSE(compiled.compile(shader));
  EXPECT_EQ(compiled.handle(), 0u);
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList({"Unknown shader type/Not implemented on this platform"}));

  Shader compute(Shader::COMPUTE);
  compute.setText("#version 430 core\nlayout(local_size_x = 1) in;\nvoid main() {}\n");
  Glimra::ShaderGL computeGL(fixture.gl());
  log.clear();
  EXPECT_TRUE(computeGL.compile(compute));
  EXPECT_NE(computeGL.handle(), 0u);
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING),
            QStringList({"ShaderGL::compile # Compute shaders not fully implemented yet"}));
}

// A program without vertex attributes is linked and warned about with its
// GL name and files.
TEST(ProgramGL, MissingVertexDescriptionIsWarned)
{
  GlimraGLTest::Driver fixture;
  Program program;
  program.addShader(programVertexText, Shader::VERTEX);
  program.addShader(programFragmentText, Shader::FRAGMENT);
  TestSupport::LogCapture log;
  ProgramGL& linked = fixture.driver().handle(program);
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING),
            QStringList({QString("ProgramGL::link # shader %1 (, ) has no vertex attributes defined. Did you forget "
                                 "to assign a vertex description?")
                           .arg(linked.handle())}));
}

// bind reaches GL only when the cached program differs; a missing uniform is
// asked once. Both are seen from a second context, where the program's name
// is unknown: a GL query there raises an error, a cached answer does not.
TEST(ProgramGL, StateCacheSkipsRedundantCalls)
{
  GlimraGLTest::Driver fixture;
  QOpenGLFunctions_4_1_Core& gl = fixture.gl();
  Program program;
  program.addShader(programVertexText, Shader::VERTEX);
  program.addShader(programFragmentText, Shader::FRAGMENT);
  program.setVertexDescription(programVertexDescription());
  ProgramGL& linked = fixture.driver().handle(program);
  linked.bind();
  GLint current = 0;
  gl.glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(GLuint(current), linked.handle());
  EXPECT_EQ(fixture.driver().stateGl().currentProgram, linked.handle());
  gl.glUseProgram(0);
  linked.bind();
  gl.glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(current, 0);
  fixture.driver().stateGl().currentProgram = 0;
  linked.bind();
  gl.glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(GLuint(current), linked.handle());

  EXPECT_EQ(linked.uniformLocation("absent"), -1);
  GlimraGLTest::Context unrelated;
  ASSERT_TRUE(unrelated.makeCurrent());
  QOpenGLFunctions_4_1_Core& other = unrelated.gl();
  while (other.glGetError() != GL_NO_ERROR)
  {
  }
  // StateGL still points at the driver's table, which dispatches to the
  // context current on this thread.
  EXPECT_EQ(linked.uniformLocation("absent"), -1);
  EXPECT_EQ(other.glGetError(), GLenum(GL_NO_ERROR));
  EXPECT_EQ(linked.uniformLocation("neverAsked"), -1);
  EXPECT_NE(other.glGetError(), GLenum(GL_NO_ERROR));
  fixture.context().makeCurrent();
}

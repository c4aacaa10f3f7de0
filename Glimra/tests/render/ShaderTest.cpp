// ShaderTest.cpp - shader texts, the shader-file cache and program hashes.
#include <Glimra/render/Program.hpp>
#include <Glimra/render/Shader.hpp>
#include <Glimra/render/UniformDescription.hpp>
#include <Glimra/render/VertexDescription.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

namespace
{
  using Glimra::Program;
  using Glimra::RenderResource;
  using Glimra::Shader;

  void writeShaderFile(const QString& path, const QByteArray& text)
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(text), text.size());
  }

  RenderResource::Hash md5Of(const QByteArray& bytes)
  {
    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
    RenderResource::Hash hash;
    std::memcpy(&hash.first, digest.constData(), 8);
    std::memcpy(&hash.second, digest.constData() + 8, 8);
    return hash;
  }
}

// A shader's hash is the MD5 of its text, zero without text; set text has no
// file name.
TEST(Shader, HashIsTheDigestOfTheText)
{
  Shader shader(Shader::FRAGMENT);
  EXPECT_EQ(shader.hash(), RenderResource::Hash());
  EXPECT_TRUE(shader.text().isEmpty());
  shader.setText("void main() {}\n");
  EXPECT_EQ(shader.hash(), md5Of("void main() {}\n"));
  EXPECT_NE(shader.hash(), RenderResource::Hash());
  EXPECT_EQ(shader.text(), QByteArray("void main() {}\n"));
  EXPECT_EQ(shader.type(), Shader::FRAGMENT);
  EXPECT_TRUE(shader.filename().isEmpty());
  Shader moved(std::move(shader));
  EXPECT_EQ(moved.text(), QByteArray("void main() {}\n"));
}

// Two shaders of one file share its text and hash while either lives; once
// both are gone the file is read again.
TEST(Shader, FileTextIsSharedWhileInUse)
{
  QTemporaryDir dir;
  const QString path = dir.filePath("shared.glsl");
  writeShaderFile(path, "// first\n");
  auto a = std::make_unique<Shader>(Shader::VERTEX);
  auto b = std::make_unique<Shader>(Shader::VERTEX);
  ASSERT_TRUE(a->loadText(path));
  writeShaderFile(path, "// second\n");
  ASSERT_TRUE(b->loadText(path));
  EXPECT_EQ(b->text(), QByteArray("// first\n"));
  EXPECT_EQ(a->text().constData(), b->text().constData());
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_EQ(b->filename(), path);
  a.reset();
  b.reset();
  Shader c(Shader::VERTEX);
  ASSERT_TRUE(c.loadText(path));
  EXPECT_EQ(c.text(), QByteArray("// second\n"));
  EXPECT_EQ(c.hash(), md5Of("// second\n"));
}

// A missing or empty file adds no shader and leaves the program's hash; the
// warning comes once per missing load.
TEST(Shader, LoadShaderOfMissingOrEmptyFileChangesNothing)
{
  QTemporaryDir dir;
  const QString empty = dir.filePath("empty.glsl");
  writeShaderFile(empty, "");
  const QString missing = dir.filePath("missing.glsl");
  Program program;
  program.addShader("void main() {}\n", Shader::VERTEX);
  const RenderResource::Hash before = program.hash();
  TestSupport::LogCapture log;
  struct Row
  {
    QString file;
    int warnings;
  };
  for (const Row& row : {Row{missing, 1}, Row{missing, 2}, Row{empty, 2}})
  {
    EXPECT_EQ(program.loadShader(row.file, Shader::FRAGMENT), nullptr) << row.file.toStdString();
    EXPECT_EQ(program.shaderCount(), 1u);
    EXPECT_EQ(program.hash(), before);
    EXPECT_EQ(
      log.texts(Torvik::Trace::Severity::WARNING).filter("Shader: Unable to open shader file " + missing).size(),
      row.warnings);
  }
  Shader direct(Shader::FRAGMENT);
  EXPECT_FALSE(direct.loadText(missing));
  EXPECT_EQ(direct.filename(), missing);
}

// Equal texts in equal order give equal program hashes; the order counts,
// the descriptions and flags do not.
TEST(Program, HashFollowsTheShaderTextsInOrder)
{
  Program a, b, swapped;
  a.addShader("vertex", Shader::VERTEX);
  a.addShader("fragment", Shader::FRAGMENT);
  b.addShader("vertex", Shader::VERTEX);
  b.addShader("fragment", Shader::FRAGMENT);
  swapped.addShader("fragment", Shader::FRAGMENT);
  swapped.addShader("vertex", Shader::VERTEX);
  Shader vertex(Shader::VERTEX), fragment(Shader::FRAGMENT);
  vertex.setText("vertex");
  fragment.setText("fragment");
  QByteArray concatenated;
  for (const RenderResource::Hash h : {vertex.hash(), fragment.hash()})
  {
    concatenated.append(reinterpret_cast<const char*>(&h.first), 8);
    concatenated.append(reinterpret_cast<const char*>(&h.second), 8);
  }
  EXPECT_EQ(a.hash(), md5Of(concatenated));
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_NE(a.hash(), swapped.hash());
  Glimra::VertexDescription description;
  description.addAttribute<float>("position");
  b.setVertexDescription(description);
  b.setTranslucency(true);
  b.setSampleShading(0.5f);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(a.shaderFilenames(), QStringList({"", ""}));
}

// Removing a shader that is not in the program recomputes the same hash;
// removing one of the program's takes exactly that object.
TEST(Program, RemoveShader)
{
  Program program;
  Shader* first = program.addShader("one", Shader::VERTEX);
  program.addShader("two", Shader::FRAGMENT);
  Shader* third = program.addShader("one", Shader::VERTEX);
  const RenderResource::Hash full = program.hash();
  Shader stranger(Shader::VERTEX);
  stranger.setText("one");
  program.removeShader(stranger);
  EXPECT_EQ(program.shaderCount(), 3u);
  EXPECT_EQ(program.hash(), full);
  program.removeShader(*first);
  ASSERT_EQ(program.shaderCount(), 2u);
  EXPECT_EQ(program.shader(0).text(), QByteArray("two"));
  EXPECT_EQ(&program.shader(1), third);
  Program expected;
  expected.addShader("two", Shader::FRAGMENT);
  expected.addShader("one", Shader::VERTEX);
  EXPECT_EQ(program.hash(), expected.hash());
  program.removeAllShaders();
  EXPECT_EQ(program.shaderCount(), 0u);
  EXPECT_EQ(program.hash(), md5Of(QByteArray()));
}

// A program is a program resource; sample shading raises the generation,
// translucency does not; a move keeps the id and the shaders.
TEST(Program, ResourceCountersAndMove)
{
  Program program;
  EXPECT_EQ(program.resourceType(), RenderResource::TYPE_PROGRAM);
  program.setTranslucency(true);
  EXPECT_EQ(program.generation(), 0);
  EXPECT_TRUE(program.translucent());
  program.setSampleShading(0.25f);
  EXPECT_EQ(program.generation(), 1);
  EXPECT_FLOAT_EQ(program.sampleShading(), 0.25f);
  program.addShader("text", Shader::VERTEX);
  const RenderResource::Id id = program.resourceId();
  const RenderResource::Hash hash = program.hash();
  Program moved(std::move(program));
  EXPECT_EQ(moved.resourceId(), id);
  EXPECT_EQ(program.resourceId(), RenderResource::NullId);
  EXPECT_EQ(moved.hash(), hash);
  EXPECT_EQ(moved.shaderCount(), 1u);
  EXPECT_TRUE(moved.translucent());
}

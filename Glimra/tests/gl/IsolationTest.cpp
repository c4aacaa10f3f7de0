// IsolationTest.cpp - GL code stays in programs that draw: the server never
// loads the GL library, and the GL library itself links no GL library (Qt
// resolves the entry points).
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

namespace
{
  // The output of a tool run on a program or library; fails the test when
  // the tool cannot run.
  QByteArray isolationToolOutput(const QString& tool, const QStringList& arguments)
  {
    QProcess process;
    process.start(tool, arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
    {
      ADD_FAILURE() << tool.toStdString() << " failed: " << process.readAllStandardError().toStdString();
      return QByteArray();
    }
    return process.readAllStandardOutput();
  }
}

// The server program's loaded libraries name no GlimraGL.
TEST(Isolation, ServerLoadsNoGLLibrary)
{
  const QString server = GLIMRA_SERVER_PROGRAM;
  ASSERT_TRUE(QFileInfo::exists(server)) << server.toStdString() << " is not built (target zorv-tessary-server)";
  const QByteArray libraries = isolationToolOutput("ldd", {server});
  EXPECT_TRUE(libraries.contains("libGlimra.so")) << libraries.toStdString();
  EXPECT_FALSE(libraries.contains("libGlimraGL")) << libraries.toStdString();
}

// GlimraGL needs Glimra and Qt Gui, and no GL, EGL or X library of its own.
TEST(Isolation, GLLibraryLinksNoGLLibrary)
{
  QStringList needed;
  for (const QByteArray& line : isolationToolOutput("readelf", {"-d", GLIMRA_GL_LIBRARY}).split('\n'))
    if (line.contains("(NEEDED)"))
      needed << QString::fromUtf8(line.mid(line.indexOf('[') + 1)).chopped(1);
  EXPECT_TRUE(needed.contains("libGlimra.so")) << needed.join(' ').toStdString();
  EXPECT_TRUE(needed.contains("libQt5Gui.so.5")) << needed.join(' ').toStdString();
  for (const QString& library : needed)
    EXPECT_FALSE(library.startsWith("libGL.") || library.startsWith("libGLX") || library.startsWith("libEGL") ||
                 library.startsWith("libOpenGL") || library.startsWith("libX") || library.startsWith("libxcb"))
      << library.toStdString();
}

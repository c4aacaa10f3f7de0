// VideoIsolationTest.cpp - the video libraries stay out of the programs that
// never stream: the server program and the engine library name neither the
// codec library nor FFmpeg's format and device libraries; a client opens
// them when it first streams.
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

namespace
{
  // The output of a tool run on a program or library; fails the test when
  // the tool cannot run.
  QByteArray videoIsolationToolOutput(const QString& tool, const QStringList& arguments)
  {
    QProcess process;
    process.start(tool, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
    {
      ADD_FAILURE() << tool.toStdString() << " failed: " << process.readAllStandardError().toStdString();
      return QByteArray();
    }
    return process.readAllStandardOutput();
  }

  const char* const VideoLibraries[] = {"libavformat.so", "libavdevice.so", "libavcodec.so"};
}

// Every library the server program loads at start (ldd follows the whole
// tree of needed libraries): the engine library is among them, no video
// library is.
TEST(VideoIsolation, ServerProgramLoadsNoVideoLibrary)
{
  for (const QString& program : {QStringLiteral(TANDEL_TESSARY_SERVER_PROGRAM), QStringLiteral(ZORV_SERVER_PATH)})
  {
    SCOPED_TRACE(program.toStdString());
    ASSERT_TRUE(QFileInfo::exists(program)) << program.toStdString() << " is not built";
    const QByteArray libraries = videoIsolationToolOutput("ldd", {program});
    EXPECT_TRUE(libraries.contains("libTandel.so")) << libraries.toStdString();
    for (const char* library : VideoLibraries)
      EXPECT_FALSE(libraries.contains(library)) << library << " in\n" << libraries.toStdString();
  }
}

// The engine library names Qt among its needed libraries and no video
// library: the video code opens them by name.
TEST(VideoIsolation, EngineLibraryNeedsNoVideoLibrary)
{
  QStringList needed;
  for (const QByteArray& line : videoIsolationToolOutput("readelf", {"-d", TANDEL_LIBRARY}).split('\n'))
    if (line.contains("(NEEDED)"))
      needed << QString::fromUtf8(line.mid(line.indexOf('[') + 1)).chopped(1);
  EXPECT_TRUE(needed.contains("libQt5Core.so.5")) << needed.join(' ').toStdString();
  for (const QString& library : needed)
    for (const char* video : VideoLibraries)
      EXPECT_FALSE(library.startsWith(QString::fromUtf8(video))) << library.toStdString();
}

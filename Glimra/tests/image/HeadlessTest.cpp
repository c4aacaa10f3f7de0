#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <gtest/gtest.h>

// The library in a process like the server's: a core application without a
// display. Every codec reads and writes there, a texture mirror is made, an
// SVG with text fails with its message, and /proc/self/maps shows no GL
// driver (the child checks and prints each failure).
TEST(Headless, CodecsWorkWithoutADisplay)
{
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.remove("QT_QPA_PLATFORM");
  QProcess child;
  child.setProcessEnvironment(env);
  child.start(QString(GLIMRA_HEADLESS_CHILD), QStringList());
  ASSERT_TRUE(child.waitForFinished(120000));
  const QByteArray out = child.readAllStandardOutput();
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0) << out.toStdString() << child.readAllStandardError().toStdString();
  EXPECT_TRUE(out.contains("failures: 0")) << out.toStdString();
  EXPECT_TRUE(out.contains("codecs written and read: ")) << out.toStdString();
}

// The library itself names no GL, EGL or X library among the ones it needs.
TEST(Headless, LibraryNeedsNoDisplayLibraries)
{
  QProcess readelf;
  readelf.start("readelf", {"-d", QString(GLIMRA_LIBRARY)});
  ASSERT_TRUE(readelf.waitForFinished(60000));
  ASSERT_EQ(readelf.exitCode(), 0);
  QStringList needed;
  for (const QByteArray& line : readelf.readAllStandardOutput().split('\n'))
    if (line.contains("(NEEDED)"))
      needed << QString::fromUtf8(line.mid(line.indexOf('[') + 1)).chopped(1);
  EXPECT_TRUE(needed.contains("libQt5Gui.so.5")) << needed.join(' ').toStdString();
  for (const QString& lib : needed)
  {
    EXPECT_FALSE(lib.startsWith("libGL") || lib.startsWith("libEGL") || lib.startsWith("libX") ||
                 lib.startsWith("libxcb") || lib.startsWith("libQt5OpenGL"))
      << lib.toStdString();
  }
}

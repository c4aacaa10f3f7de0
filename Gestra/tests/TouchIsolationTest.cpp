// TouchIsolationTest.cpp - touch input and output stay in programs that take
// touch: the server loads the toolkit root's library, and neither the touch
// library nor the OSC, evdev and udev libraries it needs.
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

TEST(TouchIsolation, ServerLoadsNoTouchLibrary)
{
  const QString server = GESTRA_SERVER_PROGRAM;
  ASSERT_TRUE(QFileInfo::exists(server)) << server.toStdString() << " is not built (target zorv-tessary-server)";
  QProcess ldd;
  ldd.start("ldd", {server});
  ASSERT_TRUE(ldd.waitForFinished(60000));
  ASSERT_EQ(ldd.exitCode(), 0) << ldd.readAllStandardError().toStdString();
  const QByteArray libraries = ldd.readAllStandardOutput();
  EXPECT_TRUE(libraries.contains("libGestra.so")) << libraries.toStdString();
  for (const char* touch : {"libGestraTouch", "liboscpack", "libevdev", "libudev"})
    EXPECT_FALSE(libraries.contains(touch)) << touch << " in\n" << libraries.toStdString();
}

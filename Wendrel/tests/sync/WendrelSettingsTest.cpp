// The settings file: its place, its two groups, and the retry of a sync that
// hits an access error inside an announced file write.
#include "UserFolder.hpp"

#include <Wendrel/WendrelSettings.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <atomic>

namespace
{
  QByteArray readAll(const QString& path)
  {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
  }
}

TEST(WendrelSettings, GroupsOfTheFileInTheUserFolder)
{
  const QString folder = SessionTest::userFolder();
  EXPECT_EQ(Wendrel::WendrelSettings::filePath(), folder + "/Gestra/wendrel.ini");
  QFile::remove(Wendrel::WendrelSettings::filePath());
  {
    Wendrel::WendrelSettings nell(true);
    nell.setValue("port", 5000);
    nell.sync();
    EXPECT_EQ(nell.status(), QSettings::NoError);
    Wendrel::WendrelSettings config(false);
    config.setValue("host", "peer");
    config.sync();
  }
  const QByteArray text = readAll(folder + "/Gestra/wendrel.ini");
  EXPECT_TRUE(text.contains("[nell]\nport=5000\n")) << text.constData();
  EXPECT_TRUE(text.contains("[config]\nhost=peer\n")) << text.constData();
  Wendrel::WendrelSettings again(true);
  EXPECT_EQ(again.value("port").toInt(), 5000);
  EXPECT_FALSE(again.contains("host"));
}

TEST(WendrelSettings, AccessErrorRetriedOnceInAnAnnouncedWrite)
{
  const QString path = SessionTest::userFolder() + "/Gestra/wendrel.ini";
  QFile::remove(path);
  std::atomic<int> started{0};
  Wendrel::WendrelSettings::setAnnouncedWriteHook([&] { ++started; });
  {
    // A successful sync announces nothing.
    Wendrel::WendrelSettings settings(true);
    settings.setValue("a", 1);
    settings.sync();
    EXPECT_EQ(started.load(), 0);
  }
  ASSERT_TRUE(QFile::remove(path));
  // A folder put in the file's place after opening makes the write fail
  // whatever the user's rights; the announced write takes it away, so the
  // retry succeeds.
  Wendrel::WendrelSettings::setAnnouncedWriteHook([&] {
    ++started;
    QDir().rmdir(path);
  });
  {
    Wendrel::WendrelSettings settings(true);
    ASSERT_EQ(settings.status(), QSettings::NoError);
    ASSERT_TRUE(QDir().mkpath(path));
    settings.setValue("b", 2);
    settings.sync();
    EXPECT_EQ(started.load(), 1);
  }
  // The retry wrote the file (the settings object keeps its first error).
  EXPECT_TRUE(readAll(path).contains("b=2")) << readAll(path).constData();

  // Without the folder taken away the retry fails too; it stays one retry.
  ASSERT_TRUE(QFile::remove(path));
  Wendrel::WendrelSettings::setAnnouncedWriteHook([&] { ++started; });
  {
    Wendrel::WendrelSettings settings(false);
    ASSERT_TRUE(QDir().mkpath(path));
    settings.setValue("c", 3);
    settings.sync();
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(settings.status(), QSettings::AccessError);
  }
  EXPECT_TRUE(QFileInfo(path).isDir());
  Wendrel::WendrelSettings::setAnnouncedWriteHook({});
  QDir().rmdir(path);
}

// The toolkit root of this process: worked out once (later environment
// changes do nothing), the "brimwork" prefix registered at load, and a new
// root moving the plug-in library path and the prefix.
#include <Gestra/BrimworkRoot.hpp>

#include <Torvik/platform/ToolkitRoot.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

TEST(BrimworkRoot, WorkedOutOnceAndRegisteredAtLoad)
{
  const QString root = Gestra::brimworkRoot();
  EXPECT_EQ(root, Torvik::toolkitRootFromInstallation());
  EXPECT_EQ(QDir::searchPaths(QStringLiteral("brimwork")).count(root + QStringLiteral("/data")), 1);

  const QByteArray saved = qgetenv("BRIMWORK_SDK_ROOT");
  qputenv("BRIMWORK_SDK_ROOT", "/somewhere/else");
  EXPECT_EQ(Gestra::brimworkRoot(), root);
  if (saved.isNull())
    qunsetenv("BRIMWORK_SDK_ROOT");
  else
    qputenv("BRIMWORK_SDK_ROOT", saved);
}

TEST(BrimworkRoot, SetMovesThePluginPathAndThePrefix)
{
  const QString old = Gestra::brimworkRoot();
  // The same root: library paths stay, the prefix is reset to its data folder.
  QDir::addSearchPath(QStringLiteral("brimwork"), QStringLiteral("/stray"));
  const QStringList paths = QCoreApplication::libraryPaths();
  Gestra::setBrimworkRoot(old);
  EXPECT_EQ(QCoreApplication::libraryPaths(), paths);
  EXPECT_EQ(QDir::searchPaths(QStringLiteral("brimwork")), QStringList{old + QStringLiteral("/data")});

  // A new root: its plug-in folder joins the library paths and the old
  // root's leaves them (Qt itself keeps only folders that exist, so both are
  // made here).
  QTemporaryDir dir;
  QTemporaryDir oldDir;
  ASSERT_TRUE(dir.isValid() && oldDir.isValid());
  const QString y = QDir(dir.path()).canonicalPath();
  QDir().mkpath(y + QStringLiteral("/qt/plugins"));
  const QString previous = QDir(oldDir.path()).canonicalPath();
  QDir().mkpath(previous + QStringLiteral("/qt/plugins"));
  Gestra::setBrimworkRoot(previous);
  EXPECT_TRUE(QCoreApplication::libraryPaths().contains(previous + QStringLiteral("/qt/plugins")));
  Gestra::setBrimworkRoot(y);
  EXPECT_EQ(Gestra::brimworkRoot(), y);
  EXPECT_TRUE(QCoreApplication::libraryPaths().contains(y + QStringLiteral("/qt/plugins")));
  EXPECT_FALSE(QCoreApplication::libraryPaths().contains(previous + QStringLiteral("/qt/plugins")));
  EXPECT_EQ(QDir::searchPaths(QStringLiteral("brimwork")), QStringList{y + QStringLiteral("/data")});

  // A prefixed name resolves under the new root's data folder only.
  QDir().mkpath(y + QStringLiteral("/data/CSS"));
  QFile style(y + QStringLiteral("/data/CSS/brimwork.css"));
  ASSERT_TRUE(style.open(QIODevice::WriteOnly));
  style.close();
  EXPECT_EQ(QFileInfo(QStringLiteral("brimwork:CSS/brimwork.css")).absoluteFilePath(),
            QFileInfo(style.fileName()).absoluteFilePath());
  Gestra::setBrimworkRoot(old);
}

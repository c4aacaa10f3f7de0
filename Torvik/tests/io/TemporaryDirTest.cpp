// Tests of TemporaryDir: fresh owner-only folders that vanish with the scope.
#include <Torvik/io/TemporaryDir.hpp>

#include <Torvik/platform/PlatformUtils.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>

using Torvik::TemporaryDir;

namespace
{
  /// Points the temporary folder of the folder map at a folder of this test
  /// for the length of a scope.
  class TempRootScope
  {
  public:
    explicit TempRootScope(const QString& root)
      : m_old(qgetenv("ZORV_TEMP_DIR")), m_had(qEnvironmentVariableIsSet("ZORV_TEMP_DIR"))
    {
      qputenv("ZORV_TEMP_DIR", QFile::encodeName(root));
    }
    ~TempRootScope()
    {
      if (m_had)
        qputenv("ZORV_TEMP_DIR", m_old);
      else
        qunsetenv("ZORV_TEMP_DIR");
    }

  private:
    QByteArray m_old;
    bool m_had;
  };
}

// Each folder is new, under the temporary folder, named after the process,
// mode 0700, and gone with its content after the scope.
TEST(TemporaryDirTest, CreatesOwnerOnlyAndRemoves)
{
  TemporaryDir outer;
  ASSERT_FALSE(outer.path().isEmpty());
  TempRootScope root(outer.path());

  QString first;
  {
    TemporaryDir a;
    TemporaryDir b;
    first = a.path();
    ASSERT_FALSE(a.path().isEmpty());
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(QFileInfo(a.path()).absolutePath(), outer.path());
    const QString prefix = QStringLiteral("bw-temp-%1-").arg(::getpid());
    EXPECT_TRUE(QFileInfo(a.path()).fileName().startsWith(prefix)) << a.path().toStdString();

    struct stat st{};
    ASSERT_EQ(::lstat(QFile::encodeName(a.path()).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());

    ASSERT_TRUE(QDir(a.path()).mkpath(QStringLiteral("sub/deeper")));
    QFile file(a.path() + QStringLiteral("/sub/deeper/file.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("content");
    file.close();
  }
  EXPECT_FALSE(QFileInfo::exists(first));
  EXPECT_TRUE(QDir(outer.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

// A name that an earlier process left (or another user planted) is never
// reused: the random part of the name moves past it.
TEST(TemporaryDirTest, NamesAreNotPredictable)
{
  TemporaryDir outer;
  TempRootScope root(outer.path());
  std::set<QString> names;
  std::vector<std::unique_ptr<TemporaryDir>> dirs;
  for (int i = 0; i < 20; ++i)
  {
    dirs.push_back(std::make_unique<TemporaryDir>());
    ASSERT_FALSE(dirs.back()->path().isEmpty());
    EXPECT_TRUE(names.insert(dirs.back()->path()).second);
  }
}

// A temporary folder that cannot hold folders gives an empty path, without
// looping.
TEST(TemporaryDirTest, UnusableRootGivesEmptyPath)
{
  TemporaryDir outer;
  const QString file = outer.path() + QStringLiteral("/plain-file");
  QFile plain(file);
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  TempRootScope root(file);
  TemporaryDir dir;
  EXPECT_TRUE(dir.path().isEmpty());
}

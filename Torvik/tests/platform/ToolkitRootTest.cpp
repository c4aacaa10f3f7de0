// The toolkit root rule: the installed layout (the parent of the library's
// folder, or its "brimwork" subfolder when only that holds the stylesheet),
// then BRIMWORK_SDK_ROOT, then the fixed default.
#include <Torvik/platform/ToolkitRoot.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace
{
  // Makes the missing parent folders before the file, since QFile::open creates none. A failed
  // assertion leaves only this helper, so the calling row still goes on to its comparison.
  void touch(const QString& path)
  {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
} // namespace

TEST(ToolkitRoot, LayoutEnvironmentAndDefault)
{
  struct Row
  {
    const char* name;
    bool styleAtRoot;
    bool styleInSubfolder;
    // No value means the variable is not set, which leaves the choice to the layout. An empty
    // string counts as set: it overrides the layout and yields the default, even with a stylesheet
    // at the root.
    std::optional<QString> environment;
    bool libraryExists;
    QString expected; // "X" stands for the folder above "bin"
  };
  const QString defaultRoot = QStringLiteral("C:\\Brimwork-2.14");
  const std::vector<Row> rows{
    {"stylesheet at the root", true, false, std::nullopt, true, QStringLiteral("X")},
    {"stylesheet in the subfolder only", false, true, std::nullopt, true, QStringLiteral("X/brimwork")},
    {"no stylesheet", false, false, std::nullopt, true, QStringLiteral("X")},
    {"both stylesheets: the first test wins", true, true, std::nullopt, true, QStringLiteral("X")},
    {"the environment replaces the layout", true, false, QStringLiteral("/opt/kit"), true, QStringLiteral("/opt/kit")},
    {"an empty environment value gives the default", true, false, QString(), true, defaultRoot},
    {"no library file and no environment", false, false, std::nullopt, false, defaultRoot},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // A new folder for each row keeps the stylesheets of one row out of the layout of the next.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString x = dir.path();
    const QString library = x + QStringLiteral("/bin/libTorvik.so");
    if (row.libraryExists)
      touch(library);
    if (row.styleAtRoot)
      touch(x + QStringLiteral("/data/CSS/brimwork.css"));
    if (row.styleInSubfolder)
      touch(x + QStringLiteral("/brimwork/data/CSS/brimwork.css"));
    QString expected = row.expected;
    // Every capital X is replaced, so "X/brimwork" becomes the brimwork folder inside this row's
    // temporary folder. An expected path must therefore hold no other capital X.
    expected.replace(QStringLiteral("X"), QDir(x).absolutePath());
    if (row.expected == defaultRoot)
      expected = defaultRoot;
    EXPECT_EQ(Torvik::toolkitRootFor(library, row.environment).toStdString(), expected.toStdString());
  }
  EXPECT_EQ(Torvik::defaultToolkitRoot(), defaultRoot);
}

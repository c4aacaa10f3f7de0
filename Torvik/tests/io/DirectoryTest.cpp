// Tests of Directory: listings with kind filters, suffix filters and sort
// orders in a temporary folder, and the folder helpers.
#include <Torvik/io/Directory.hpp>

#include <Torvik/io/MimeManager.hpp>
#include <Torvik/io/MimeType.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using Torvik::Directory;

namespace
{
  // Keeps the order of the listing, so the result can also be used to check sorting.
  QStringList names(const Directory& listing)
  {
    QStringList out;
    for (int i = 0; i < listing.count(); ++i)
      out << listing.fileName(i);
    return out;
  }

  std::string show(const QStringList& list) { return list.join(QStringLiteral(" | ")).toStdString(); }

  class DirectoryTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(tmp.isValid());
      root = tmp.path();
      // The names cover an upper-case suffix, no suffix at all, a hidden file and an upper-case
      // first letter, so that case handling and sort order show in the results.
      for (const char* name : {"b.png", "a.PNG", "c.txt", "noext", ".hidden.png", "B.jpg"})
      {
        QFile file(root + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      }
      // A folder and a pipe that carry the suffix of an image. They show that the kind of an entry
      // is taken from the file system and not from its name.
      ASSERT_TRUE(QDir(root).mkdir(QStringLiteral("sub.png")));
      ASSERT_EQ(::mkfifo(QFile::encodeName(root + QStringLiteral("/pipe.png")).constData(), 0600), 0);
    }

    QTemporaryDir tmp;
    QString root;
  };
} // namespace

// Kind bits, suffix lists and the name order, one row per case.
TEST_F(DirectoryTest, FiltersAndSortOrders)
{
  struct Row
  {
    int filter;
    const char* suffixes; // nullptr: the constructor without suffixes
    QStringList expected; // in this order when sorted
  };
  const int files = Directory::Files;
  const int dirs = Directory::Dirs;
  const int noDots = Directory::NoDotAndDotDot;
  // Suffixes match regardless of case, and empty parts are skipped: "png,,jpg" acts like
  // "png,jpg", and "" like no filter. The suffix filter applies to folders too, so "txt,jpg" drops
  // sub.png. Names sort by character code: ".hidden.png" comes first and "B.jpg" stands before
  // "a.PNG". The pipe appears only with System, and a filter of 0 selects nothing.
  const Row rows[] = {
    {files, "png", {"a.PNG", "b.png"}},
    {files, "PNG", {"a.PNG", "b.png"}},
    {files, "png,,jpg", {"B.jpg", "a.PNG", "b.png"}},
    {files, ",png,", {"a.PNG", "b.png"}},
    {files, "", {"B.jpg", "a.PNG", "b.png", "c.txt", "noext"}},
    {files, nullptr, {"B.jpg", "a.PNG", "b.png", "c.txt", "noext"}},
    {files | Directory::Hidden, "png", {".hidden.png", "a.PNG", "b.png"}},
    {files | Directory::System, "png", {"a.PNG", "b.png", "pipe.png"}},
    {dirs, nullptr, {".", "..", "sub.png"}},
    {dirs | noDots, nullptr, {"sub.png"}},
    {dirs | noDots, "png", {"sub.png"}},
    {files | dirs | noDots, "png", {"a.PNG", "b.png", "sub.png"}},
    {files | dirs | noDots, "txt,jpg", {"B.jpg", "c.txt"}},
    {0, nullptr, {}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE("filter " + std::to_string(row.filter) + " suffixes " + (row.suffixes ? row.suffixes : "(none)"));
    for (Directory::SortFlag sort : {Directory::SortByName, Directory::Unsorted})
    {
      // A null suffix list picks the constructor without that parameter, so both constructors go
      // through the same table.
      const Directory listing = row.suffixes ? Directory(root, QString::fromLatin1(row.suffixes), row.filter, sort)
                                             : Directory(root, row.filter, sort);
      const QStringList got = names(listing);
      // Unsorted promises no order, so that case compares sets. The sorted case compares the lists
      // themselves.
      if (sort == Directory::SortByName)
        EXPECT_EQ(got, row.expected) << show(got);
      else
        EXPECT_EQ(QSet<QString>(got.begin(), got.end()), QSet<QString>(row.expected.begin(), row.expected.end()))
          << show(got);
    }
  }
}

TEST_F(DirectoryTest, PathsCopiesAndMissingFolders)
{
  const Directory listing(root + QLatin1Char('/'), QStringLiteral("txt"), Directory::Files, Directory::SortByName);
  ASSERT_EQ(listing.count(), 1);
  EXPECT_EQ(listing.path(), root + QLatin1Char('/'));
  // Joined with "/" even when the path already ends with one.
  EXPECT_EQ(listing.fileNameWithPath(0), root + QStringLiteral("//c.txt"));
  // With one entry only index 0 is valid. An index past the end or below zero gives an empty
  // string.
  EXPECT_TRUE(listing.fileName(1).isEmpty());
  EXPECT_TRUE(listing.fileName(-1).isEmpty());

  // A copy keeps the listing although the folder changes afterwards.
  Directory copy(listing);
  QFile(root + QStringLiteral("/c.txt")).remove();
  EXPECT_EQ(copy.count(), 1);
  EXPECT_EQ(copy.fileName(0), QStringLiteral("c.txt"));
  // Starts out with the folders of root, so the checks below show that the assignment replaces
  // both the entries and the path.
  Directory assigned(root, Directory::Dirs, Directory::SortByName);
  assigned = copy;
  EXPECT_EQ(names(assigned), QStringList{QStringLiteral("c.txt")});
  EXPECT_EQ(assigned.path(), root + QLatin1Char('/'));

  // A missing folder gives an empty listing and no error. With this filter an existing folder
  // would at least contain "." and "..".
  EXPECT_EQ(
    Directory(root + QStringLiteral("/missing"), Directory::Files | Directory::Dirs, Directory::SortByName).count(), 0);
}

TEST_F(DirectoryTest, FolderHelpers)
{
  const QString one = root + QStringLiteral("/one");
  EXPECT_FALSE(Directory::exists(one));
  EXPECT_TRUE(Directory::mkdir(one));
  EXPECT_TRUE(Directory::exists(one));
  // mkdir reports false for a folder that is already there and makes one level only.
  // mkdirRecursive below creates the missing parents and reports true for an existing folder.
  EXPECT_FALSE(Directory::mkdir(one)) << "exists already";
  EXPECT_FALSE(Directory::mkdir(root + QStringLiteral("/two/three"))) << "parent missing";

  const QString deep = root + QStringLiteral("/two/three/four");
  EXPECT_TRUE(Directory::mkdirRecursive(deep));
  EXPECT_TRUE(Directory::exists(deep));
  EXPECT_TRUE(Directory::mkdirRecursive(deep)) << "exists already";
  // A file is not a folder.
  EXPECT_FALSE(Directory::exists(root + QStringLiteral("/c.txt")));
}

// "*" in a MIME pattern stands for any run of characters; everything else,
// "." and "+" included, matches only itself.
TEST_F(DirectoryTest, FindByMimePattern)
{
  // Types of our own, so that the shared table's other contents do not matter.
  Torvik::MimeManager::insertSharedExtension(QStringLiteral("zdta"),
                                             Torvik::MimeType(QStringLiteral("application/x-zorv.dir+test")));
  Torvik::MimeManager::insertSharedExtension(QStringLiteral("zdtb"),
                                             Torvik::MimeType(QStringLiteral("application/x-zorv.dir+test2")));
  Torvik::MimeManager::insertSharedExtension(QStringLiteral("zdtx"),
                                             Torvik::MimeType(QStringLiteral("application/x-zorvXdirrtest")));
  // "two.ZDTB" shows that the lookup of the type ignores the case of the suffix. The type of
  // "three.zdtx" has other characters where the first two have "." and "+".
  for (const char* name : {"one.zdta", "two.ZDTB", "three.zdtx", "four.txt"})
  {
    QFile file(root + QLatin1Char('/') + QLatin1String(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }

  // Read as a regular expression, "." would accept the X and "r+" the double r of
  // "x-zorvXdirrtest", so three.zdtx would be listed as well. Its absence shows that both
  // characters are taken literally.
  const Directory listing = Directory::findByMimePattern(root, QStringLiteral("application/x-zorv.dir+*"),
                                                         Directory::Files, Directory::SortByName);
  EXPECT_EQ(names(listing), (QStringList{QStringLiteral("one.zdta"), QStringLiteral("two.ZDTB")}))
    << show(names(listing));

  // Without "*" the pattern has to equal the type, which also proves that three.zdtx can be found
  // by its own type.
  const Directory exact = Directory::findByMimePattern(root, QStringLiteral("application/x-zorvXdirrtest"),
                                                       Directory::Files, Directory::SortByName);
  EXPECT_EQ(names(exact), QStringList{QStringLiteral("three.zdtx")}) << show(names(exact));
}

// FileUtilsTest.cpp - file names, unique and clean names, search lists,
// whole-file reads and safe whole-file writes, and the writer scopes.
#include <Torvik/io/FileUtils.hpp>

#include "support/CfgTestSupport.hpp"

#include <Torvik/fs/FileReplacePrivate.hpp>
#include <Torvik/fs/FileWriter.hpp>
#include <Torvik/fs/FileWriterMerger.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>

using Torvik::FileUtils;

namespace
{
  QString q(const char* text) { return QString::fromUtf8(text); }

  // The assertion is fatal, but only for this helper: when the file cannot be opened, the helper
  // returns and the calling test runs on. The folder is made first, so a test can name a nested
  // path directly.
  void writeFile(const QString& path, const QByteArray& data)
  {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(data);
  }

  QByteArray readFile(const QString& path)
  {
    QFile file(path);
    // The marker text keeps a file that cannot be opened apart from one that is empty, since both
    // would otherwise compare equal to an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
  }

  QStringList entries(const QString& folder)
  {
    // Hidden and System entries are listed too, so a leftover dot file or a dangling link shows
    // up. Sorting by name gives a fixed order to compare with.
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
  }
}

TEST(FileUtils, NameParts)
{
  struct Row
  {
    const char* path;
    const char* filename;
    const char* folder;
    const char* suffix;
    const char* base;
  };
  // The base ends at the first dot and the suffix starts after the last one, so "a.b.c" gives base
  // "a" and suffix "c", and "b" is in neither. ".hidden" therefore has an empty base and the
  // suffix "hidden". A path that ends in a slash has a folder but no file name.
  const Row rows[] = {
    {"a.b.c", "a.b.c", ".", "c", "a"},  {"/srv/data/Report.TXT", "Report.TXT", "/srv/data", "TXT", "Report"},
    {"/file", "file", "/", "", "file"}, {"dir.d/file", "file", "dir.d", "", "file"},
    {"dir/", "", "dir", "", ""},        {".hidden", ".hidden", ".", "hidden", ""},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(FileUtils::filename(q(row.path)), q(row.filename));
    EXPECT_EQ(FileUtils::path(q(row.path)), q(row.folder));
    EXPECT_EQ(FileUtils::suffix(q(row.path)), q(row.suffix));
    EXPECT_EQ(FileUtils::suffixLowerCase(q(row.path)), q(row.suffix).toLower());
    EXPECT_EQ(FileUtils::baseFilename(q(row.path)), q(row.base));
    // The slash is added whatever the folder is, so "/file", whose folder is "/", is expected to
    // come back as "//file". A bare name such as "a.b.c" gets the folder "." and becomes "./a".
    EXPECT_EQ(FileUtils::baseFilenameWithPath(q(row.path)), q(row.folder) + QLatin1Char('/') + q(row.base));
  }
  EXPECT_TRUE(FileUtils::suffixMatch(q("x/Photo.JpG"), q("jpg")));
  EXPECT_FALSE(FileUtils::suffixMatch(q("x/photo.jpeg"), q("jpg")));
  EXPECT_EQ(FileUtils::directorySeparator(), q("/"));
  EXPECT_EQ(FileUtils::pathSeparator(), q(";"));
}

TEST(FileUtils, LooksLikeImageOrVideo)
{
  struct Row
  {
    const char* path;
    bool image;
    bool video;
  };
  // The suffix is compared as a whole and without regard to case: "tiff" counts as an image while
  // "tif" does not. Just the last suffix decides, so "a.png.txt" is neither image nor video.
  const Row rows[] = {
    {"photo.JPG", true, false}, {"scan.tif", false, false}, {"a.tiff", true, false}, {"t.dds", true, false},
    {"clip.MP4", false, true},  {"m.qt", false, true},      {"noext", false, false}, {"a.png.txt", false, false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(FileUtils::looksLikeImage(q(row.path)), row.image);
    EXPECT_EQ(FileUtils::looksLikeVideo(q(row.path)), row.video);
  }
}

TEST(FileUtils, CleanFilename)
{
  struct Row
  {
    QString name;
    const char* replacement;
    int maxLength;
    QString expected;
  };
  // A run of refused characters gives one replacement: the four in a<>|"b become a single "-".
  // Slash and backslash are replaced as well, so the result cannot name another folder. Empty, "."
  // and ".." turn into the replacement itself. The control characters 1 and 0x19 are replaced,
  // 0x1f is kept. With a maximum of 4, "long name" is cut to "long".
  const Row rows[] = {
    {q("a:b*c?.txt"), "-", 256, q("a-b-c-.txt")},
    {q(".."), "-", 256, q("-")},
    {q("."), "_", 256, q("_")},
    {QString(), "-", 256, q("-")},
    {q("a<>|\"b"), "-", 256, q("a-b")},
    {q("dir/sub\\name"), "_", 256, q("dir_sub_name")},
    {q("x") + QChar(1) + QChar(0x19) + q("y"), "-", 256, q("x-y")},
    {q("x") + QChar(0x1f) + q("y"), "-", 256, q("x") + QChar(0x1f) + q("y")},
    {q("long name"), "-", 4, q("long")},
    {q("a::b"), "", 256, q("ab")},
    {q("ünïcode ok.txt"), "-", 256, q("ünïcode ok.txt")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name.toStdString());
    EXPECT_EQ(FileUtils::cleanFilename(row.name, q(row.replacement), row.maxLength), row.expected);
  }
}

TEST(FileUtils, MakeFilenameUnique)
{
  QTemporaryDir dir;
  const QString d = dir.path();
  // As long as nothing has the name, it comes back without a number.
  EXPECT_EQ(FileUtils::makeFilenameUnique(d + q("/report.txt")), d + q("/report.txt"));
  writeFile(d + q("/report.txt"), "1");
  writeFile(d + q("/report (1).txt"), "1");
  // Both the plain name and number 1 are taken by now, so the search goes on to 2.
  EXPECT_EQ(FileUtils::makeFilenameUnique(d + q("/report.txt")), d + q("/report (2).txt"));

  writeFile(d + q("/backup.tar.gz"), "1");
  // The number goes before the first dot, not the last, so a compound suffix such as ".tar.gz"
  // stays in one piece.
  EXPECT_EQ(FileUtils::makeFilenameUnique(d + q("/backup.tar.gz")), d + q("/backup (1).tar.gz"));
  writeFile(d + q("/Team.zorv-tessary-canvas.zip"), "1");
  EXPECT_EQ(FileUtils::makeFilenameUnique(d + q("/Team.zorv-tessary-canvas.zip")),
            d + q("/Team (1).zorv-tessary-canvas.zip"));

  // The base is simplified and cleaned; the folder is kept as given.
  EXPECT_EQ(FileUtils::makeFilenameUnique(d + q("/  my \t  plan: v2 .txt")), d + q("/my plan- v2.txt"));
  // A name without a folder gets "./" in front, because its folder part is ".".
  EXPECT_EQ(FileUtils::makeFilenameUnique(q("bare-name-zorv-test")), q("./bare-name-zorv-test"));

  // A folder, or a link that points nowhere, takes the name as well.
  QDir().mkdir(d + q("/Folder"));
  EXPECT_EQ(FileUtils::makeFilenameUnique(d + q("/Folder")), d + q("/Folder (1)"));
  // QFileInfo::exists follows links and would report this name as free, so the dangling link shows
  // that the link itself has to be looked at.
  ASSERT_TRUE(QFile::link(d + q("/nowhere"), d + q("/dangling.txt")));
  EXPECT_EQ(FileUtils::makeFilenameUnique(d + q("/dangling.txt")), d + q("/dangling (1).txt"));
}

TEST(FileUtils, ResolvePrefixedPaths)
{
  QTemporaryDir dir;
  // Search prefixes belong to the whole process, not to this test. The last line of the test
  // clears the prefix again, so that later tests do not resolve it to a folder that has been
  // removed.
  QDir::addSearchPath(q("cfgtestprefix"), dir.path());
  EXPECT_EQ(FileUtils::resolvePath(q("cfgtestprefix:sub/x.ini")), dir.path() + q("/sub/x.ini"));
  // The expected folder is read from Qt's search path table at run time, so the row does not
  // depend on where the home folder is.
  EXPECT_EQ(FileUtils::resolvePath(q("home:notes.txt")), QDir::searchPaths(q("home")).value(0) + q("/notes.txt"));
  // A single letter before the colon is not taken as a search prefix. Here "C:/x/y.txt" is an
  // ordinary relative path, so the working folder ends up in front of it.
  EXPECT_EQ(FileUtils::resolvePath(q("C:/x/y.txt")), QFileInfo(q("C:/x/y.txt")).absoluteFilePath());
  EXPECT_EQ(FileUtils::resolvePath(q("/abs/path")), q("/abs/path"));
  QDir::setSearchPaths(q("cfgtestprefix"), {});
}

TEST(FileUtils, SearchLists)
{
  QTemporaryDir dir;
  const QString a = dir.filePath(q("a"));
  const QString b = dir.filePath(q("b"));
  writeFile(b + q("/conf.ini"), "b");
  QDir().mkpath(a + q("/conf.ini")); // a folder of that name is no file
  // The list holds an empty entry, a repeated folder and a trailing separator, none of which may
  // stop the search or produce a match.
  const QString list = a + q(";;") + a + q(";") + b + q(";");

  EXPECT_EQ(FileUtils::findFile(q("conf.ini"), list), b + q("/conf.ini"));
  EXPECT_EQ(FileUtils::findFile(q("missing.ini"), list), QString());
  EXPECT_EQ(FileUtils::findOverWritable(q("conf.ini"), list), b + q("/conf.ini"));
  // The two searches differ when nothing is found: findFile returns an empty string, while
  // findOverWritable hands back the name it was given.
  EXPECT_EQ(FileUtils::findOverWritable(q("missing.ini"), list), q("missing.ini"));

  writeFile(dir.filePath(q("c/conf.ini")), "c");
  // Both folders hold the file now, and the one listed first wins.
  EXPECT_EQ(FileUtils::findFile(q("conf.ini"), dir.filePath(q("c")) + q(";") + b), dir.filePath(q("c/conf.ini")));
}

TEST(FileUtils, FileTestsAndReads)
{
  QTemporaryDir dir;
  const QString file = dir.filePath(q("data.bin"));
  const QString missing = dir.filePath(q("missing"));
  // The length is passed because the data holds a zero byte: 5 + 1 + 5 = 11. Without it the array
  // would end after "hello", and the reads below could not show that they go past the zero.
  writeFile(file, QByteArray("hello\0world", 11));

  EXPECT_TRUE(FileUtils::fileReadable(file));
  EXPECT_TRUE(FileUtils::fileAppendable(file));
  EXPECT_TRUE(FileUtils::isWritable(file));
  EXPECT_FALSE(FileUtils::fileReadable(missing));
  EXPECT_FALSE(FileUtils::fileAppendable(missing));
  // Asking whether a missing file can be appended to must not create it, which opening it for
  // appending would do.
  EXPECT_FALSE(QFileInfo::exists(missing));
  EXPECT_FALSE(FileUtils::fileReadable(dir.path()));

  EXPECT_EQ(FileUtils::loadTextFile(file), QByteArray("hello\0world", 11));
  EXPECT_EQ(FileUtils::loadTextFile(missing), QByteArray());
  EXPECT_EQ(FileUtils::getFileLen(file), 11u);
  EXPECT_EQ(FileUtils::getFileLen(missing), 0u);

  std::ifstream stream(QFile::encodeName(file).constData(), std::ios::binary);
  char first[3] = {};
  // Two bytes are read first so that the stream stands at offset 2. Measuring its length has to
  // put it back there, or the caller's next read would start in the wrong place.
  stream.read(first, 2);
  EXPECT_EQ(FileUtils::getFileLen(stream), 11u);
  EXPECT_EQ(stream.tellg(), std::streampos(2));
  std::ifstream closed;
  // A stream that has already failed has no usable position, and its length is reported as 0.
  closed.setstate(std::ios::failbit);
  EXPECT_EQ(FileUtils::getFileLen(closed), 0u);
}

TEST(FileUtils, LastModified)
{
  QTemporaryDir dir;
  const QString file = dir.filePath(q("f"));
  writeFile(file, "x");
  // An hour ahead cannot be confused with the time that writeFile has just given the file.
  const QDateTime later = QDateTime::currentDateTimeUtc().addSecs(3600);
  {
    // The block closes the file before its time is read back through the path.
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(later, QFileDevice::FileModificationTime));
  }
  EXPECT_EQ(FileUtils::lastModified(file).seconds(), later.toSecsSinceEpoch());

  CfgTest::LogCapture log;
  // A missing file gives the value 0 and one logged error, so callers can tell it from a real time
  // stamp without an exception.
  EXPECT_EQ(FileUtils::lastModified(dir.filePath(q("missing"))).value(), 0);
  EXPECT_EQ(log.errors(),
            QStringList{q("FileUtils::lastModified # file (%1) does not exist").arg(dir.filePath(q("missing")))});
}

TEST(FileUtils, CreateFilePathAndIndent)
{
  QTemporaryDir dir;
  EXPECT_EQ(FileUtils::createFilePath(QString()), nullptr);
  const QString path = dir.filePath(q("deep/er/out.txt"));
  // The folders "deep" and "er" do not exist yet; the call has to make them before it can open the
  // file.
  FILE* file = FileUtils::createFilePath(path);
  ASSERT_NE(file, nullptr);
  // Close-on-exec keeps the open file from being inherited by programs the process starts.
  EXPECT_TRUE(::fcntl(fileno(file), F_GETFD) & FD_CLOEXEC);
  // Each level writes a dot and a blank, so 3 levels put ". . . " before the text.
  FileUtils::indent(file, 3);
  std::fputs("x\n", file);
  std::fclose(file);
  EXPECT_EQ(readFile(path), QByteArray(". . . x\n"));
  // There is no result to check: the call passes when a null stream is ignored and the test gets
  // to its end.
  FileUtils::indent(nullptr, 2);
}

// The whole text replaces the file through a temporary file beside it; no
// temporary file stays behind and an existing file keeps its permissions.
TEST(FileUtils, WriteTextFile)
{
  QTemporaryDir dir;
  const QString path = dir.filePath(q("doc.xml"));
  const QByteArray name = QFile::encodeName(path);
  ASSERT_TRUE(FileUtils::writeTextFile(name.constData(), "<doc/>\n"));
  EXPECT_EQ(readFile(path), QByteArray("<doc/>\n"));

  // 0640 is set by hand so that the second write must carry the mode over. A replacement file that
  // kept the mode it was created with could differ.
  ASSERT_EQ(::chmod(name.constData(), 0640), 0);
  ASSERT_TRUE(FileUtils::writeTextFile(name.constData(), "<doc>2</doc>\n"));
  EXPECT_EQ(readFile(path), QByteArray("<doc>2</doc>\n"));
  struct stat st = {};
  ASSERT_EQ(::stat(name.constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entries(dir.path()), QStringList{q("doc.xml")});

  EXPECT_FALSE(FileUtils::writeTextFile(nullptr, "x"));
  EXPECT_FALSE(FileUtils::writeTextFile(name.constData(), nullptr));
}

// Both the temporary file and the target itself fail when the folder is
// missing: a warning, then the error, and false.
TEST(FileUtils, WriteTextFileIntoMissingFolder)
{
  QTemporaryDir dir;
  const QByteArray name = QFile::encodeName(dir.filePath(q("no/such/doc.xml")));
  CfgTest::LogCapture log;
  EXPECT_FALSE(FileUtils::writeTextFile(name.constData(), "x"));
  // The size is asserted because first() may not be called on an empty list. The texts are
  // compared by their beginning, since the system's own error text follows the colon.
  ASSERT_EQ(log.warnings().size(), 1);
  EXPECT_TRUE(log.warnings().first().startsWith(
    q("FileUtils::writeTextFile # Failed to write to %1.brimwork_tmp: ").arg(QString::fromUtf8(name))));
  ASSERT_EQ(log.errors().size(), 1);
  EXPECT_TRUE(log.errors().first().startsWith(
    q("FileUtils::writeTextFile # Failed to write to %1: ").arg(QString::fromUtf8(name))));
}

// A write that fails half-way reports failure and leaves the old file whole.
TEST(FileUtils, FailedWriteNeverReportsSuccess)
{
  QTemporaryDir dir;
  const QString path = dir.filePath(q("doc.xml"));
  writeFile(path, "old contents\n");
  const QByteArray big(8192, 'x');

  rlimit saved = {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Once it is ignored, the
  // write fails with EFBIG and the code under test can report that.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // Lowering the soft limit alone matters: an unprivileged process may raise it again up to the
  // hard limit, but could not undo a lowered hard limit. The text has 8192 bytes, so a write
  // beyond the first 1024 fails.
  limited.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  CfgTest::LogCapture log;
  // The result is kept and checked after the limit is restored, because the limit covers all files
  // the process writes, including a test log.
  const bool written = FileUtils::writeTextFile(QFile::encodeName(path).constData(), big.constData());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(written);
  EXPECT_EQ(log.errors().size(), 1);
  EXPECT_EQ(readFile(path), QByteArray("old contents\n"));
  EXPECT_EQ(entries(dir.path()), QStringList{q("doc.xml")});
}

// A full disk (ENOSPC) when the temporary file is made and when it is
// written: the write fails, the live file is never rewritten in place and
// stays byte-equal, and no temporary file stays behind.
TEST(FileUtils, FullDiskLeavesTheOldFileWhole)
{
  for (const Torvik::FileReplace::Step failing : {Torvik::FileReplace::Step::Create, Torvik::FileReplace::Step::Write})
  {
    SCOPED_TRACE(failing == Torvik::FileReplace::Step::Create ? "create" : "write");
    QTemporaryDir dir;
    const QString path = dir.filePath(q("doc.xml"));
    const QByteArray old(5000, 'o');
    writeFile(path, old);
    int asked = 0;
    // The hook is asked before a step and returns the errno to pretend, or 0 to let the step go
    // ahead. The target it sees is the absolute path of the live file, not the temporary one.
    Torvik::FileReplace::setFaultForTests([&](Torvik::FileReplace::Step step, const QString& target) {
      EXPECT_EQ(target, QFileInfo(path).absoluteFilePath());
      ++asked;
      return step == failing ? ENOSPC : 0;
    });
    CfgTest::LogCapture log;
    const bool written = FileUtils::writeTextFile(QFile::encodeName(path).constData(), "new contents\n");
    // The hook refers to local variables of this round, so it has to be removed before they go out
    // of scope.
    Torvik::FileReplace::setFaultForTests(nullptr);

    EXPECT_FALSE(written);
    // Proves that the hook was reached; without it, a write that failed for another reason could
    // pass as the simulated full disk.
    EXPECT_GT(asked, 0);
    EXPECT_EQ(readFile(path), old);
    EXPECT_EQ(entries(dir.path()), QStringList{q("doc.xml")});
    ASSERT_FALSE(log.errors().isEmpty());
    EXPECT_TRUE(log.errors().last().contains(q("No space left on device")));
  }
}

// The names of the temporary files, which a store removes after a crash.
TEST(FileUtils, TemporaryNames)
{
  EXPECT_TRUE(Torvik::FileReplace::isTemporaryName(q("document-nodes.json.brimwork_tmp.aZ09bY18")));
  // The refused names each miss one part: no marker at all, nothing after it, nothing before it, 7
  // or 9 characters instead of 8, and a "-" among the letters and digits.
  for (const char* other : {"document-nodes.json", "document-nodes.json.brimwork_tmp.", ".brimwork_tmp.aZ09bY18",
                            "x.brimwork_tmp.aZ09bY1", "x.brimwork_tmp.aZ09bY18z", "x.brimwork_tmp.aZ09-Y18"})
    EXPECT_FALSE(Torvik::FileReplace::isTemporaryName(q(other))) << other;

  // The writer's own temporary files match.
  QTemporaryDir dir;
  const QString path = dir.filePath(q("doc.xml"));
  QString seen;
  // Here the hook is a probe, not a fault: it returns 0 each time and uses the write step, when
  // the temporary file exists beside the target, to note its name. If that step is not reached,
  // "seen" stays empty.
  Torvik::FileReplace::setFaultForTests([&](Torvik::FileReplace::Step step, const QString&) {
    if (step == Torvik::FileReplace::Step::Write)
    {
      for (const QString& name : entries(dir.path()))
        if (name != q("doc.xml"))
          seen = name;
    }
    return 0;
  });
  EXPECT_TRUE(FileUtils::writeTextFile(QFile::encodeName(path).constData(), "x"));
  Torvik::FileReplace::setFaultForTests(nullptr);
  EXPECT_TRUE(Torvik::FileReplace::isTemporaryName(seen)) << seen.toStdString();
}

TEST(FileUtils, RemoveAndRename)
{
  QTemporaryDir dir;
  const QByteArray a = QFile::encodeName(dir.filePath(q("a")));
  const QByteArray b = QFile::encodeName(dir.filePath(q("b")));
  writeFile(dir.filePath(q("a")), "A");
  writeFile(dir.filePath(q("b")), "B");

  // Renaming onto an existing file fails and changes neither.
  EXPECT_FALSE(FileUtils::renameFile(a.constData(), b.constData()));
  EXPECT_EQ(readFile(dir.filePath(q("a"))), QByteArray("A"));
  EXPECT_EQ(readFile(dir.filePath(q("b"))), QByteArray("B"));

  EXPECT_TRUE(FileUtils::removeFile(b.constData()));
  EXPECT_FALSE(FileUtils::removeFile(b.constData()));
  // The same rename succeeds once the target has been removed.
  EXPECT_TRUE(FileUtils::renameFile(a.constData(), b.constData()));
  EXPECT_EQ(readFile(dir.filePath(q("b"))), QByteArray("A"));
  EXPECT_FALSE(QFileInfo::exists(dir.filePath(q("a"))));
}

// The root file system is never switched here: writers, mergers and the
// whole-file writes never call the callback.
TEST(FileUtils, WriterScopesOnThisPlatform)
{
  EXPECT_FALSE(Torvik::FileWriter::wantRootFileSystemReadOnly());
  int calls = 0;
  Torvik::FileWriter::setCallback([&](Torvik::FileWriter::FileWriterMode) { ++calls; });
  {
    // A merger, a writer and a nested writer overlap, and a file is written inside them. The block
    // ends before the callback is cleared, so calls made while the scopes close are counted too.
    Torvik::FileWriterMerger merger;
    Torvik::FileWriter first(q("test"));
    {
      Torvik::FileWriter nested(q("test"));
    }
    QTemporaryDir dir;
    FileUtils::writeTextFile(QFile::encodeName(dir.filePath(q("x"))).constData(), "x");
  }
  // The callback holds a reference to "calls" and has to go before that variable does.
  Torvik::FileWriter::setCallback({});
  EXPECT_EQ(calls, 0);
}

// Under umask 0 every folder the call makes is 0700; an existing one keeps
// its mode, and a dangling link in the path is refused.
TEST(FileUtils, MakeOwnerOnlyPath)
{
  QTemporaryDir dir;
  // The umask would hide a mode that is too wide: under 022, a request for 0777 gives 0755. With
  // 0, the folders show the mode that was really asked for. It applies to the whole process, so it
  // is restored before the results are checked.
  const mode_t old = ::umask(0);
  const QString existing = dir.filePath(q("shared"));
  ASSERT_EQ(::mkdir(QFile::encodeName(existing).constData(), 0755), 0);
  const QString deep = existing + q("/a/b/c");
  const bool made = FileUtils::makeOwnerOnlyPath(deep);
  // A path that already exists in full counts as success.
  const bool again = FileUtils::makeOwnerOnlyPath(deep);
  ASSERT_EQ(::symlink("nowhere", QFile::encodeName(dir.filePath(q("dangling"))).constData()), 0);
  const bool throughLink = FileUtils::makeOwnerOnlyPath(dir.filePath(q("dangling/x")));
  ::umask(old);
  EXPECT_TRUE(made);
  EXPECT_TRUE(again);
  EXPECT_FALSE(throughLink);
  EXPECT_FALSE(FileUtils::makeOwnerOnlyPath(QString()));
  // Returns -1 when the folder is missing, which matches no mode. The mask 07777 also covers the
  // set-id and sticky bits, so those would show as a difference.
  auto mode = [](const QString& path) {
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
  };
  EXPECT_EQ(mode(existing), 0755);
  for (const char* folder : {"/a", "/a/b", "/a/b/c"})
    EXPECT_EQ(mode(existing + q(folder)), 0700) << folder;
  // The link's target is relative to the link's own folder, so a call that followed it would have
  // made "nowhere" right here.
  EXPECT_FALSE(QFileInfo::exists(dir.filePath(q("nowhere"))));
}

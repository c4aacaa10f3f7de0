// UploadFilesTest.cpp - which paths count as the front end's upload of a
// request: one row per case, in a temporary folder of the test's own that
// TMPDIR names, each refusal with its logged reason. The front end's own
// upload is made exactly as it makes one; a look-alike folder of another
// user is made as "nobody" where this process may switch user.
#include <Callory/core/UploadFiles.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
  /// What a row's maker hands back: the path to check, or a reason to skip.
  struct UploadPathMade
  {
    QString path;
    QString skipReason;
  };

  struct UploadRow
  {
    const char* name;
    /// Makes the files under `temporary` (the folder TMPDIR names).
    std::function<UploadPathMade(const QString& temporary)> make;
    bool accepted;
    /// The reason the check logs for a refusal.
    const char* reason;
  };

  /// A new folder "zorv-restapi-frontend-XXXXXX" in `parent`, as the front
  /// end makes it (mkdtemp, then mode 0700); empty on failure.
  QString makeUploadFolder(const QString& parent)
  {
    QByteArray pattern = QFile::encodeName(parent + QStringLiteral("/zorv-restapi-frontend-XXXXXX"));
    if (!::mkdtemp(pattern.data()))
      return QString();
    ::chmod(pattern.constData(), 0700);
    return QFile::decodeName(pattern);
  }

  /// The file "upload" in `folder`, as the front end writes it; its path.
  QString writeUploadFile(const QString& folder, const QString& name = QStringLiteral("upload"))
  {
    const QString path = folder + QLatin1Char('/') + name;
    const int fd =
      ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      return QString();
    const char bytes[] = "uploaded bytes";
    const bool written = ::write(fd, bytes, sizeof bytes) == ssize_t(sizeof bytes);
    ::fchmod(fd, 0600);
    ::close(fd);
    return written ? path : QString();
  }

  /// The front end's upload in `parent`.
  UploadPathMade frontEndUpload(const QString& parent)
  {
    const QString folder = makeUploadFolder(parent);
    return {folder.isEmpty() ? QString() : writeUploadFile(folder), QString()};
  }

  /// A look-alike upload made by "nobody" in `temporary`.
  UploadPathMade otherUsersUpload(const QString& temporary)
  {
    QProcess maker;
    maker.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                 QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("d=$(mktemp -d \"$0/zorv-restapi-frontend-XXXXXX\") && chmod 700 \"$d\" && "
                                "printf x > \"$d/upload\" && printf %s \"$d\""),
                 temporary});
    if (!maker.waitForFinished(30000) || maker.exitStatus() != QProcess::NormalExit || maker.exitCode() != 0)
      return {QString(), QStringLiteral("setpriv cannot make a folder as user nobody here (needs root): %1")
                           .arg(QString::fromLocal8Bit(maker.readAllStandardError()).trimmed())};
    return {QString::fromLocal8Bit(maker.readAllStandardOutput()) + QStringLiteral("/upload"), QString()};
  }

  QString uploadFolderNameOf(const QString& path) { return path.section(QLatin1Char('/'), -2, -2); }

  const UploadRow uploadRows[] = {
    {"FrontEndUpload", frontEndUpload, true, ""},
    {"OtherUsersFolder", otherUsersUpload, false, "the folder belongs to another user"},
    {"FolderMode0755",
     [](const QString& temporary) {
       const UploadPathMade made = frontEndUpload(temporary);
       ::chmod(QFile::encodeName(made.path.section(QLatin1Char('/'), 0, -2)).constData(), 0755);
       return made;
     },
     false, "the folder's mode is not 0700"},
    {"FileIsALink",
     [](const QString& temporary) {
       const QString folder = makeUploadFolder(temporary);
       const QString target = writeUploadFile(temporary, QStringLiteral("elsewhere"));
       const QString path = folder + QStringLiteral("/upload");
       ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData());
       return UploadPathMade{path, QString()};
     },
     false, "the file cannot be opened (a link is not followed)"},
    {"FolderIsALink",
     [](const QString& temporary) {
       const UploadPathMade real = frontEndUpload(temporary);
       const QString link = temporary + QStringLiteral("/zorv-restapi-frontend-link");
       ::symlink(QFile::encodeName(real.path.section(QLatin1Char('/'), 0, -2)).constData(),
                 QFile::encodeName(link).constData());
       return UploadPathMade{link + QStringLiteral("/upload"), QString()};
     },
     false, "the folder is not a real folder"},
    {"HardLinkedFile",
     [](const QString& temporary) {
       const UploadPathMade made = frontEndUpload(temporary);
       ::link(QFile::encodeName(made.path).constData(),
              QFile::encodeName(temporary + QStringLiteral("/second-name")).constData());
       return made;
     },
     false, "the file has more than one link"},
    {"DotDotInThePath",
     [](const QString& temporary) {
       const UploadPathMade made = frontEndUpload(temporary);
       return UploadPathMade{temporary + QStringLiteral("/zorv-restapi-frontend-x/../") +
                               uploadFolderNameOf(made.path) + QStringLiteral("/upload"),
                             QString()};
     },
     false, "the path has an empty, \".\" or \"..\" component"},
    {"DotInThePath",
     [](const QString& temporary) {
       const UploadPathMade made = frontEndUpload(temporary);
       return UploadPathMade{
         temporary + QStringLiteral("/./") + uploadFolderNameOf(made.path) + QStringLiteral("/upload"), QString()};
     },
     false, "the path has an empty, \".\" or \"..\" component"},
    {"DeeperThanTheTemporaryFolder",
     [](const QString& temporary) {
       const QString deeper = temporary + QStringLiteral("/deeper");
       ::mkdir(QFile::encodeName(deeper).constData(), 0700);
       return frontEndUpload(deeper);
     },
     false, "not a file of a folder directly in the temporary folder"},
    {"OtherFolderName",
     [](const QString& temporary) {
       const QString folder = temporary + QStringLiteral("/restapi-frontend-1");
       ::mkdir(QFile::encodeName(folder).constData(), 0700);
       return UploadPathMade{writeUploadFile(folder), QString()};
     },
     false, "the folder's name does not begin \"zorv-restapi-frontend-\""},
    {"OtherFileName",
     [](const QString& temporary) {
       return UploadPathMade{writeUploadFile(makeUploadFolder(temporary), QStringLiteral("body")), QString()};
     },
     false, "the file is not named \"upload\""},
    {"NoFile",
     [](const QString& temporary) {
       return UploadPathMade{makeUploadFolder(temporary) + QStringLiteral("/upload"), QString()};
     },
     false, "the file cannot be opened (a link is not followed)"},
    {"FifoAsTheFile",
     [](const QString& temporary) {
       const QString path = makeUploadFolder(temporary) + QStringLiteral("/upload");
       ::mkfifo(QFile::encodeName(path).constData(), 0600);
       return UploadPathMade{path, QString()};
     },
     false, "the file is not a regular file"},
    {"RelativePath",
     [](const QString& temporary) {
       return UploadPathMade{uploadFolderNameOf(frontEndUpload(temporary).path) + QStringLiteral("/upload"), QString()};
     },
     false, "not an absolute path"},
    {"OutsideTheTemporaryFolder",
     [](const QString& temporary) {
       const QString elsewhere = temporary + QStringLiteral("-elsewhere");
       ::mkdir(QFile::encodeName(elsewhere).constData(), 0700);
       return frontEndUpload(elsewhere);
     },
     false, "not in the temporary folder"},
  };

  class UploadFileTest : public testing::TestWithParam<UploadRow>
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(base.isValid());
      // Another user must be able to make a folder here, as in /tmp.
      temporary = base.path() + QStringLiteral("/tmp");
      ASSERT_EQ(::mkdir(QFile::encodeName(temporary).constData(), 0700), 0);
      ASSERT_EQ(::chmod(QFile::encodeName(temporary).constData(), 01777), 0);
      ASSERT_EQ(::chmod(QFile::encodeName(base.path()).constData(), 0755), 0);
      if (qEnvironmentVariableIsSet("TMPDIR"))
        savedTemporary = qgetenv("TMPDIR");
      qputenv("TMPDIR", QFile::encodeName(temporary));
    }

    void TearDown() override
    {
      if (savedTemporary)
        qputenv("TMPDIR", *savedTemporary);
      else
        qunsetenv("TMPDIR");
    }

    QTemporaryDir base;
    QString temporary;
    std::optional<QByteArray> savedTemporary;
  };

  /// The same folders, for the tests without rows.
  class UploadTemporaryFolderTest : public UploadFileTest
  {};
} // namespace

// The front end's upload is accepted; every look-alike is refused with the
// reason logged.
TEST_P(UploadFileTest, OnlyTheFrontEndsOwnUploadIsAccepted)
{
  const UploadRow& row = GetParam();
  const UploadPathMade made = row.make(temporary);
  if (!made.skipReason.isEmpty())
    GTEST_SKIP() << made.skipReason.toStdString();
  ASSERT_FALSE(made.path.isEmpty()) << "the row's files could not be made";
  TestSupport::LogCapture log;
  EXPECT_EQ(Callory::isUploadFile(made.path), row.accepted) << made.path.toStdString();
  if (row.accepted)
  {
    EXPECT_TRUE(log.texts(Torvik::Trace::WARNING).isEmpty()) << log.texts().join('\n').toStdString();
    return;
  }
  const QString expected =
    QStringLiteral("Callory::isUploadFile # %1 is no upload: %2").arg(made.path, QString::fromLatin1(row.reason));
  EXPECT_TRUE(log.texts(Torvik::Trace::WARNING).contains(expected)) << expected.toStdString() << "\nlogged:\n"
                                                                    << log.texts().join('\n').toStdString();
}

// A path of the front end's upload named under another temporary folder
// than the one TMPDIR names now is not this process's upload.
TEST_F(UploadTemporaryFolderTest, TheTemporaryFolderIsReadWhenChecking)
{
  const UploadPathMade made = frontEndUpload(temporary);
  ASSERT_FALSE(made.path.isEmpty());
  EXPECT_TRUE(Callory::isUploadFile(made.path));
  qputenv("TMPDIR", QFile::encodeName(base.path()));
  TestSupport::LogCapture log;
  EXPECT_FALSE(Callory::isUploadFile(made.path));
  // TMPDIR with a trailing slash names the same folder.
  qputenv("TMPDIR", QFile::encodeName(temporary + QLatin1Char('/')));
  EXPECT_TRUE(Callory::isUploadFile(made.path));
}

// The opened upload is the file that was checked: once it is open, its
// name replaced by a link to a file outside (or by another file) changes
// nothing that is read through it.
TEST_F(UploadTemporaryFolderTest, TheOpenedUploadReadsTheCheckedFileAfterItsNameIsReplaced)
{
  const UploadPathMade made = frontEndUpload(temporary);
  ASSERT_FALSE(made.path.isEmpty());
  const QString outside = base.filePath(QStringLiteral("outside"));
  {
    QFile secret(outside);
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    ASSERT_EQ(secret.write("the server's own file"), 21);
  }
  const std::shared_ptr<QFile> opened = Callory::openUploadFile(made.path);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->isOpen());
  EXPECT_FALSE(opened->isWritable());

  const QByteArray name = QFile::encodeName(made.path);
  ASSERT_EQ(::unlink(name.constData()), 0);
  ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), name.constData()), 0);
  EXPECT_EQ(opened->readAll(), QByteArray("uploaded bytes", sizeof "uploaded bytes"));
  // The name now refuses: it is a link.
  TestSupport::LogCapture log;
  EXPECT_FALSE(Callory::openUploadFile(made.path));
  EXPECT_TRUE(log.texts(Torvik::Trace::WARNING)
                .contains(QStringLiteral("Callory::isUploadFile # %1 is no upload: the file cannot be opened (a "
                                         "link is not followed)")
                            .arg(made.path)))
    << log.texts().join('\n').toStdString();
}

// Which texts have an upload file's form, with nothing on disk looked at.
TEST_F(UploadTemporaryFolderTest, TheFormOfAnUploadPathIsTheTextAlone)
{
  struct Case
  {
    QString path;
    bool upload;
  };
  const QString folder = temporary + QStringLiteral("/zorv-restapi-frontend-none");
  const Case cases[] = {
    {folder + QStringLiteral("/upload"), true},
    {folder + QStringLiteral("/Upload"), false},
    {folder + QStringLiteral("/upload/"), false},
    {temporary + QStringLiteral("/zorv-restapi-frontend-a/../zorv-restapi-frontend-b/upload"), false},
    {temporary + QStringLiteral("/other-folder/upload"), false},
    {temporary + QStringLiteral("/upload"), false},
    {base.filePath(QStringLiteral("zorv-restapi-frontend-x/upload")), false},
    {QStringLiteral("zorv-restapi-frontend-x/upload"), false},
    {QString(), false},
  };
  TestSupport::LogCapture log;
  for (const Case& row : cases)
    EXPECT_EQ(Callory::namesUploadFile(row.path), row.upload) << row.path.toStdString();
  EXPECT_TRUE(log.texts(Torvik::Trace::WARNING).isEmpty()) << log.texts().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Rows, UploadFileTest, testing::ValuesIn(uploadRows),
                         [](const testing::TestParamInfo<UploadRow>& info) { return std::string(info.param.name); });

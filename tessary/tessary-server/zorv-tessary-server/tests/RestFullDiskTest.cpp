// RestFullDiskTest.cpp - the server program's store on a file system that
// fills up: REST changes are answered at once with 507 and the reason, and
// once space is back the next change is stored.
#include "RestProgramTestSupport.hpp"

#include <Tandel/base/Settings.hpp>

#include <TestSupport/SmallFileSystem.hpp>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>

#include <cstdio>

namespace RestProgramTest
{
  // The store's file system fills up (a small tmpfs): REST changes of an
  // item are answered at once with 507 and the reason, not held while the
  // store retries; once space is back the next change is stored and
  // answered 200, and the note reads back as changed after a restart.
  TEST(RestFullDisk, FullDiskAnswers507ThenSpaceBackStores)
  {
    KilledInstallation served(Series::FilesRandom);
    const QString store = served.installation.dir.filePath(QStringLiteral("small-store"));
    TestSupport::SmallFileSystem small(store, 16 * 1024 * 1024);
    if (!small.mounted())
      GTEST_SKIP() << "no small file system: " << small.reason().toStdString();
    // The users' database moves along: the whole store is on the small one.
    const QString users = served.installation.settings.jsonStorageRootDir() + QStringLiteral("/users.db");
    ASSERT_TRUE(QFile::copy(users, store + QStringLiteral("/users.db")));
    {
      QSettings ini(served.config, QSettings::IniFormat);
      ini.setValue(QStringLiteral("json-storage/root-dir"), store);
    }
    ASSERT_TRUE(served.start());
    const QString password = QStringLiteral("Admin-Pass-1234");
    served.run({QStringLiteral("--create-admin"), QStringLiteral("admin@example.org"), password});
    const RestAnswer login = served.retried("POST", "/api/v1/users/login", {},
                                            restJson({{QStringLiteral("email"), QStringLiteral("admin@example.org")},
                                                      {QStringLiteral("password"), password}}));
    ASSERT_EQ(login.status, 200) << login.body.toStdString();
    const QByteArray token = login.object().value(QStringLiteral("token")).toString().toUtf8();
    const RestAnswer canvas = served.call("POST", "/api/v1/canvases", token, R"({"name":"Full"})");
    ASSERT_EQ(canvas.status, 200) << canvas.body.toStdString();
    const QByteArray base = "/api/v1/canvases/" + canvas.object().value(QStringLiteral("id")).toString().toUtf8();
    const RestAnswer note = served.call("POST", base + "/notes", token, R"({"text":"before"})");
    ASSERT_EQ(note.status, 200) << note.body.toStdString();
    const QByteArray notePath = base + "/notes/" + note.object().value(QStringLiteral("id")).toString().toUtf8();

    // The canvas's folder is on the small file system.
    ASSERT_TRUE(QFileInfo::exists(store + QLatin1Char('/') + QString::fromUtf8(base.mid(base.lastIndexOf('/') + 1))))
      << QDir(store).entryList().join(QLatin1Char(' ')).toStdString();
    ASSERT_TRUE(small.fill());
    // The journal keeps room ahead of its records: the changes that fit
    // there are stored and answered 200; the first that does not is answered
    // at once with 507 and the reason.
    const QByteArray longText(48 * 1024, 'f');
    RestAnswer full;
    int stored = 0;
    qint64 fullMs = 0;
    for (int attempt = 0; attempt < 400; ++attempt)
    {
      QElapsedTimer answeredIn;
      answeredIn.start();
      full = served.call("PATCH", notePath, token, R"({"text":")" + QByteArray::number(attempt) + longText + R"("})");
      fullMs = answeredIn.elapsed();
      if (full.status != 200)
        break;
      ++stored;
    }
    std::printf("full disk: PATCH answered %d after %lld ms (%d stored in the journal's room before)\n", full.status,
                static_cast<long long>(fullMs), stored);
    EXPECT_EQ(full.status, 507) << full.body.left(300).toStdString() << served.logText().right(3000).toStdString();
    EXPECT_TRUE(full.body.contains("The change could not be stored: No space left on device"))
      << full.body.left(300).toStdString();
    // A canvas made now has no room for its files either.
    const RestAnswer made = served.call("POST", "/api/v1/canvases", token, R"({"name":"No room"})");
    EXPECT_EQ(made.status, 507) << made.body.left(300).toStdString();
    // While the store cannot write that canvas, a later change of it is
    // answered so too, at once.
    const RestAnswer again = served.call("PATCH", notePath, token, R"({"text":"still full"})");
    EXPECT_EQ(again.status, 507) << again.body.left(300).toStdString();

    // Space is back: the next change is stored and answered.
    ASSERT_TRUE(QFile::remove(store + QStringLiteral("/filler")));
    const RestAnswer after = served.call("PATCH", notePath, token, R"({"text":"after"})");
    EXPECT_EQ(after.status, 200) << after.body.toStdString() << served.logText().right(3000).toStdString();
    EXPECT_EQ(served.stop(), 0) << served.logText().right(3000).toStdString();
    ASSERT_TRUE(served.start());
    const RestAnswer relogin = served.retried("POST", "/api/v1/users/login", {},
                                              restJson({{QStringLiteral("email"), QStringLiteral("admin@example.org")},
                                                        {QStringLiteral("password"), password}}));
    ASSERT_EQ(relogin.status, 200) << relogin.body.toStdString();
    const RestAnswer read = served.read(notePath, relogin.object().value(QStringLiteral("token")).toString().toUtf8());
    ASSERT_EQ(read.status, 200) << read.body.toStdString();
    EXPECT_EQ(read.object().value(QStringLiteral("text")).toString(), QStringLiteral("after"));
    EXPECT_EQ(served.stop(), 0);
  }
} // namespace RestProgramTest

// CacheManagerTest.cpp - item paths, the SQLite index shared between
// processes, its background flush, removal and clearing.
#include <Torvik/io/CacheManager.hpp>

#include "support/CfgTestSupport.hpp"

#include <TestSupport/ThreadState.hpp>

#include <Torvik/executors/BGThread.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using Torvik::CacheManager;

namespace
{
  // Asks for both effects at once: the item's parent folder is made and its source is recorded for
  // the index. Calls that should only compute a path pass {} instead. It has to stand above
  // s_cacheChild, whose initializer uses it: within one file, these objects are initialized in the
  // order of their definitions.
  const Torvik::FlagsT<CacheManager::CreateFlag> s_both =
    Torvik::FlagsT<CacheManager::CreateFlag>(CacheManager::CREATE_PARENT_DIR) | CacheManager::REGISTER_SOURCE;

  // Child part: with ZORV_TEST_CACHE_CHILD set to a source prefix, this
  // program registers ZORV_TEST_CACHE_COUNT sources below it in the cache
  // folder "child" of the default root, writes their items, releases the
  // manager (which writes the index) and ends with "done".
  const bool s_cacheChild = [] {
    // This lambda runs during static initialization, before main, so a child process does its work
    // and exits without starting a single test. In the ordinary test run the variable is absent
    // and the lambda just yields false.
    const char* prefix = std::getenv("ZORV_TEST_CACHE_CHILD");
    if (!prefix)
      return false;
    CfgTest::ensureCoreApplication();
    const int count = std::atoi(std::getenv("ZORV_TEST_CACHE_COUNT"));
    int code = 0;
    try
    {
      auto cache = CacheManager::instance();
      const QString dir = cache->createCacheDir(QStringLiteral("child"));
      for (int i = 0; i < count; ++i)
      {
        // The source name is the prefix followed by the loop number: with prefix ".../first/s" and
        // a count of 40 the sources run from ".../first/s0" to ".../first/s39".
        const auto item = cache->cacheItem(dir, QString::fromUtf8(prefix) + QString::number(i), QString(),
                                           QStringLiteral("bin"), s_both);
        // Opening for writing creates an empty file, and the temporary QFile closes it at once.
        // The parent later counts these files when it removes them, so a registered source without
        // a file would not be enough.
        QFile(item.path).open(QIODevice::WriteOnly);
      }
      // This is the last reference, so the manager is destroyed here and writes its pending
      // sources. It has to happen before _Exit, which runs no destructors for static objects, and
      // inside the try, so that "done" is reported only afterwards.
      cache.reset();
    }
    catch (const std::exception& e)
    {
      // The error text goes out ahead of "done". The parent compares the first line it reads with
      // "done", so a failure shows its message there.
      CfgTest::tellParent(e.what());
      code = 1;
    }
    CfgTest::tellParent("done");
    // Ends the process without static destructors or exit handlers, and without returning to the
    // initialization of the test program. The parent checks the code: 0 for success, 1 after an
    // exception.
    std::_Exit(code);
  }();

  // Polls the condition every 10 ms until it holds or the limit has passed. The limit only bounds
  // a failing test; a passing one goes on as soon as the condition is true. The condition is
  // tested before the deadline, so one that already holds succeeds without a sleep.
  template <typename Condition>
  bool waitFor(Condition condition, std::chrono::seconds limit = std::chrono::seconds(60))
  {
    // The steady clock does not jump when the system time is changed, so the limit stays a true
    // duration.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Reads the index through a connection of the test's own.
  QList<QVariantList> queryIndex(const QString& root, const QString& sql)
  {
    // Failures in this function are reported with EXPECT, because the ASSERT macros return without
    // a value and so cannot be used in a function that returns rows. The caller then gets whatever
    // was read, possibly an empty list.
    QList<QVariantList> rows;
    const QString name = QStringLiteral("cache-test-reader");
    {
      // The connection and the query live in an inner block, so that both are gone when
      // removeDatabase runs; Qt warns and leaves queries unusable if a connection is removed while
      // in use. The name is fixed, so two calls must not overlap.
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
      db.setDatabaseName(root + QStringLiteral("/cache.db"));
      EXPECT_TRUE(db.open());
      QSqlQuery query(db);
      EXPECT_TRUE(query.exec(sql)) << sql.toStdString();
      while (query.next())
      {
        QVariantList row;
        // Takes as many columns as the statement yields, so the same helper serves the one-column
        // source list and the two-column version row.
        for (int i = 0; i < query.record().count(); ++i)
          row << query.value(i);
        rows << row;
      }
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
  }

  QStringList indexedSources(const QString& root)
  {
    QStringList sources;
    for (const QVariantList& row : queryIndex(root, QStringLiteral("SELECT source FROM cache_items")))
      sources << row.value(0).toString();
    // SELECT without ORDER BY promises no order, and the flush may write sources in another order
    // than they were registered. Sorting lets the tests compare with fixed lists.
    sources.sort();
    return sources;
  }

  // Computes the expected item name independently of the manager: SHA-1 over the UTF-8 bytes,
  // written as 40 lower-case hex digits.
  QString hashOf(const QString& source)
  {
    return QString::fromLatin1(QCryptographicHash::hash(source.toUtf8(), QCryptographicHash::Sha1).toHex());
  }

  // Creates the file with its missing parent folders, or cuts an existing one back to a single
  // byte, so it can be called again just to give the same file another time. Without a time the
  // file keeps the moment of writing. A failing ASSERT leaves only this helper; the calling test
  // runs on.
  void writeFile(const QString& path, const QDateTime& modified = QDateTime())
  {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write("x");
    // The buffered byte would otherwise reach the file at close, after the time was set.
    file.flush();
    // A default-constructed QDateTime is invalid, which is how the omitted argument is recognized.
    if (modified.isValid())
    {
      ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    }
  }

  QStringList sorted(QStringList list)
  {
    list.sort();
    return list;
  }

  // The manager returns removed paths as UTF-8 bytes. They are decoded and sorted here, so that a
  // test depends on which files went and not on the order of removal.
  QStringList toStrings(const QList<QByteArray>& list)
  {
    QStringList strings;
    for (const QByteArray& item : list)
      strings << QString::fromUtf8(item);
    strings.sort();
    return strings;
  }
}

// Gives each test a temporary folder of its own and points the cache, user data, local data and
// temp locations into it. The manager and its index are therefore built from nothing in every
// test, unless the test prepares files first.
class CacheManagerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    CfgTest::ensureCoreApplication();
    // While a manager is alive, instance() hands out that same object. One left over from an
    // earlier test would still use that test's root, so the environment set below would have no
    // effect.
    ASSERT_TRUE(CacheManager::weakInstance().expired());
    m_env.set("ZORV_CACHE_DIR", path(QStringLiteral("cache")));
    m_env.set("ZORV_USER_DATA_DIR", path(QStringLiteral("roaming")));
    m_env.set("ZORV_LOCAL_APP_DATA_DIR", path(QStringLiteral("local")));
    m_env.set("ZORV_TEMP_DIR", path(QStringLiteral("tmp")));
    // Where the manager is expected to put its root below ZORV_CACHE_DIR. It is spelled out here
    // rather than asked from the manager, so that the tests can check cacheRoot() against it and
    // open the index before a manager exists.
    m_root = path(QStringLiteral("cache/Vornell/cache"));
  }

  QString path(const QString& relative) const { return m_dir.filePath(relative); }

  // Removed with its contents when the fixture is destroyed. The managers are local variables of
  // the test bodies, so they are released, and have written their index, before that. m_env is
  // declared after it and thus is destroyed first.
  QTemporaryDir m_dir;
  CfgTest::ScopedEnv m_env;
  QString m_root;
};

// A fresh index gets the row (0, 0), cleans the older cache locations once
// and ends with db_version 1; later starts leave those locations alone.
TEST_F(CacheManagerTest, FreshIndexCleansOlderLocationsOnce)
{
  // One file in each older location. The last two show that a numbered folder such as
  // "imagecache-1" is cleaned as well as plain "imagecache".
  const QStringList obsolete = {path(QStringLiteral("roaming/BrimworkPDFPageCache/a/page-1.png")),
                                path(QStringLiteral("local/Vornell/brimwork/cache/pdfs/p.bin")),
                                path(QStringLiteral("roaming/Gestra/previewcache/x")),
                                path(QStringLiteral("roaming/Gestra/imagecache/y")),
                                path(QStringLiteral("roaming/Gestra/imagecache-1/z"))};
  for (const QString& file : obsolete)
    writeFile(file);
  // A neighbour of the old cache folders in the same parent. It must survive, which shows that the
  // cleaning takes the cache folders and not the whole "Gestra" folder.
  writeFile(path(QStringLiteral("roaming/Gestra/settings.ini")));

  // Capturing starts before the manager is created, because the cleaning and its messages happen
  // while instance() runs.
  CfgTest::LogCapture log;
  auto cache = CacheManager::instance();
  EXPECT_EQ(cache->cacheRoot(), m_root);
  EXPECT_TRUE(QFileInfo::exists(m_root + QStringLiteral("/lock")));
  EXPECT_EQ(queryIndex(m_root, QStringLiteral("SELECT db_version, db_compat_version FROM db")),
            (QList<QVariantList>{{1, 0}}));
  for (const QString& file : obsolete)
    EXPECT_FALSE(QFileInfo::exists(file)) << file.toStdString();
  EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("roaming/BrimworkPDFPageCache"))));
  EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("roaming/Gestra/settings.ini"))));
  // The location held one file of one byte, hence the count 1 and a size that rounds to 0.0 MB.
  EXPECT_TRUE(log.texts(Torvik::Trace::INFO)
                .contains(QStringLiteral("Removed 1 obsolete cache files from %1 [0.0 MB]")
                            .arg(path(QStringLiteral("roaming/BrimworkPDFPageCache")))));
  // The weak reference and a second instance() call both lead to the object already held, so
  // within a process there is one manager as long as somebody keeps it.
  EXPECT_EQ(CacheManager::weakInstance().lock(), cache);
  EXPECT_EQ(CacheManager::instance(), cache);

  cache.reset();
  EXPECT_TRUE(CacheManager::weakInstance().expired());
  // Puts back a file that the first start had removed. The index now has db_version 1, so the
  // second start must leave the file where it is.
  writeFile(obsolete.first());
  cache = CacheManager::instance();
  EXPECT_TRUE(QFileInfo::exists(obsolete.first()));
}

TEST_F(CacheManagerTest, TooNewIndexIsRefused)
{
  ASSERT_TRUE(QDir().mkpath(m_root));
  {
    // Builds an index by hand before any manager exists. The block ends the connection and query
    // before the name is removed below.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("cache-test-writer"));
    db.setDatabaseName(m_root + QStringLiteral("/cache.db"));
    ASSERT_TRUE(db.open());
    QSqlQuery query(db);
    ASSERT_TRUE(
      query.exec(QStringLiteral("CREATE TABLE db (db_version INTEGER NOT NULL, db_compat_version INTEGER NOT NULL)")));
    // db_version is 3 and db_compat_version is 2. The expected message quotes 2, so it is the
    // second column that decides whether the index can be used.
    ASSERT_TRUE(query.exec(QStringLiteral("INSERT INTO db VALUES (3, 2)")));
  }
  QSqlDatabase::removeDatabase(QStringLiteral("cache-test-writer"));

  try
  {
    CacheManager::instance();
    FAIL() << "no exception";
  }
  catch (const std::runtime_error& e)
  {
    EXPECT_EQ(std::string(e.what()),
              "Cache DB '" + m_root.toStdString() + "/cache.db' is too new version 2, we only support version 1");
  }
  // The exception came out of instance(), and no half-built manager may remain reachable through
  // the weak reference.
  EXPECT_TRUE(CacheManager::weakInstance().expired());
}

TEST_F(CacheManagerTest, ItemPaths)
{
  auto cache = CacheManager::instance();
  const QString dir = cache->createCacheDir(QStringLiteral("pdfs"));
  EXPECT_EQ(dir, m_root + QStringLiteral("/pdfs"));
  EXPECT_TRUE(QFileInfo(dir).isDir());

  const QString hash = hashOf(QStringLiteral("C:/data/a.png"));
  // An item lies at dir/HH/hash, where HH is the first two digits of the hash. A hash starting
  // with "3f" would thus give ".../pdfs/3f/3f...".
  const QString base = QStringLiteral("%1/%2/%3").arg(dir, hash.left(2), hash);
  struct Row
  {
    const char* source;
    const char* suffix1;
    const char* suffix2;
    QString expected;
  };
  // The backslash row expects the same path as the first, so separators are unified before
  // hashing. Each suffix adds a dot and its text only when it is not empty: "03" and "dds" give
  // ".03.dds", while an empty first suffix gives ".dds" and not "..dds".
  const Row rows[] = {
    {"C:/data/a.png", "", "", base},
    {"C:\\data\\a.png", "", "", base},
    {"C:/data/a.png", "", "dds", base + QStringLiteral(".dds")},
    {"C:/data/a.png", "03", "", base + QStringLiteral(".03")},
    {"C:/data/a.png", "03", "dds", base + QStringLiteral(".03.dds")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.source + std::string(" ") + row.suffix1 + " " + row.suffix2);
    EXPECT_EQ(cache
                ->cacheItem(dir, QString::fromLatin1(row.source), QString::fromLatin1(row.suffix1),
                            QString::fromLatin1(row.suffix2), {})
                .path,
              row.expected);
  }
  // Only the case of the drive letter differs, and the path differs too: the hash is taken from
  // the source as spelled, apart from its separators.
  EXPECT_NE(cache->cacheItem(dir, QStringLiteral("c:/data/a.png"), {}, {}, {}).path, base);
  // The calls above passed no flags, so they computed paths without creating the HH folder.
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(base).absolutePath()));

  // CREATE_PARENT_DIR makes the HH folder, nothing for the item.
  const auto item = cache->cacheItem(dir, QStringLiteral("C:/data/a.png"), {}, {}, CacheManager::CREATE_PARENT_DIR);
  EXPECT_TRUE(QFileInfo(QFileInfo(base).absolutePath()).isDir());
  EXPECT_FALSE(QFileInfo::exists(item.path));
  EXPECT_FALSE(item.upToDate);
}

TEST_F(CacheManagerTest, UpToDate)
{
  auto cache = CacheManager::instance();
  const QString dir = cache->createCacheDir(QStringLiteral("mipmaps.2"));
  // A fixed time in whole seconds, so that equal times remain equal on file systems that store no
  // fractions.
  const QDateTime t = QDateTime::fromSecsSinceEpoch(1700000000);
  const QString source = path(QStringLiteral("images/photo.png"));
  // Calls cacheItem again on every use, because upToDate describes the files at the moment of the
  // call. Both flags are passed so that the HH folder exists for the item.
  auto item = [&] { return cache->cacheItem(dir, source, QStringLiteral("00"), QStringLiteral("dds"), s_both); };

  EXPECT_FALSE(item().upToDate);
  writeFile(item().path, t);
  // With no source to compare against, an existing item counts as current.
  EXPECT_TRUE(item().upToDate) << "source missing";
  // The item keeps time t while the source moves from t + 10 s to t and then to t - 10 s. Only a
  // strictly newer source makes the item stale; equal times count as current.
  writeFile(source, t.addSecs(10));
  EXPECT_FALSE(item().upToDate) << "source newer";
  writeFile(source, t);
  EXPECT_TRUE(item().upToDate) << "same time";
  writeFile(source, t.addSecs(-10));
  EXPECT_TRUE(item().upToDate) << "item newer";

  // An item that is a folder (pages of a document) counts the same way.
  QFile::remove(item().path);
  QDir().mkpath(item().path);
  // A null times argument stamps the folder with the present time, which is far later than the
  // source's t - 10 s.
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(item().path).constData(), nullptr, 0), 0);
  EXPECT_TRUE(item().upToDate);
}

// Registering one source twice queues one flush task and gives one row; the
// background scheduler writes it once it has a worker.
TEST_F(CacheManagerTest, RegistrationIsFlushedInTheBackground)
{
  // The scheduler is held but has no workers yet, so a queued flush stays queued and can be
  // counted before run(1) lets it go.
  auto scheduler = Torvik::BGThread::instance();
  auto cache = CacheManager::instance();
  const QString dir = cache->createCacheDir(QStringLiteral("pdfs"));
  const QString source = path(QStringLiteral("docs/a.pdf"));
  const uint32_t before = scheduler->taskCount();
  cache->cacheItem(dir, source, QStringLiteral("abc"), QString(), s_both);
  cache->cacheItem(dir, source, QStringLiteral("def"), QString(), s_both);
  cache->cacheItem(dir, path(QStringLiteral("docs/b.pdf")), QString(), QString(), s_both);
  // Three registrations of two different sources lead to one task, since the later ones join the
  // flush that is already pending.
  EXPECT_EQ(scheduler->taskCount(), before + 1);
  EXPECT_TRUE(indexedSources(m_root).isEmpty());

  scheduler->run(1);
  EXPECT_TRUE(waitFor([&] { return indexedSources(m_root).size() == 2; }));
  // The row can be visible a moment before the task has left the scheduler, so the count is waited
  // for separately.
  EXPECT_TRUE(waitFor([&] { return scheduler->taskCount() == before; }));
  EXPECT_EQ(indexedSources(m_root), (QStringList{source, path(QStringLiteral("docs/b.pdf"))}));

  // A later registration queues a new flush.
  cache->cacheItem(dir, path(QStringLiteral("docs/c.pdf")), QString(), QString(), s_both);
  EXPECT_TRUE(waitFor([&] { return indexedSources(m_root).size() == 3; }));
  scheduler->shutdown();
}

// Threads register sources at once while the flush runs beside them; every
// source reaches the index.
TEST_F(CacheManagerTest, ConcurrentRegistrations)
{
  auto scheduler = Torvik::BGThread::instance();
  scheduler->run(2);
  auto cache = CacheManager::instance();
  const QString dir = cache->createCacheDir(QStringLiteral("mipmaps.2"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
  {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i)
      {
        // With i running to 99, i % 50 makes each thread register its 50 sources twice. Four
        // threads give 4 * 50 = 200 different sources, the number expected below.
        const QString source = path(QStringLiteral("img/%1/%2.png").arg(t).arg(i % 50));
        // The first suffix cycles through "00", "01" and "02", padded to two digits. The suffix
        // changes the item but not the source, so it adds no rows.
        cache->cacheItem(dir, source, QStringLiteral("%1").arg(i % 3, 2, 10, QLatin1Char('0')), QStringLiteral("dds"),
                         s_both);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_TRUE(waitFor([&] { return indexedSources(m_root).size() == 200; }));
  cache.reset();
  // The final write at release must neither lose a source nor add a second row for one.
  EXPECT_EQ(indexedSources(m_root).size(), 200);
  scheduler->shutdown();
}

// The last release while the scheduler shuts down waits for the flush that
// still runs on its worker (which the shutdown does not wait for), and the
// flushed row is in the index when it returns.
TEST_F(CacheManagerTest, ReleaseDuringShutdownWaitsForTheRunningFlush)
{
  auto scheduler = Torvik::BGThread::instance();
  scheduler->run(1);
  auto cache = CacheManager::instance();
  const QString dir = cache->createCacheDir(QStringLiteral("pdfs"));
  // A connection of another thread holds the index, so the flush waits in
  // its write until that thread lets go.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool releaseSoon = false;
  // Taken on the test's own thread, since the holder has to watch exactly this thread go to sleep.
  const int releasing = TestSupport::systemThreadId();
  std::thread holder([&] {
    const QString name = QStringLiteral("cache-test-holder");
    {
      // The connection is opened, used and removed within this thread, because Qt lets a database
      // connection be used only from the thread that created it.
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
      db.setDatabaseName(m_root + QStringLiteral("/cache.db"));
      EXPECT_TRUE(db.open());
      QSqlQuery query(db);
      EXPECT_TRUE(query.exec(QStringLiteral("BEGIN EXCLUSIVE")));
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      // Waiting gives up the mutex, so the test's thread can set releaseSoon. The predicate covers
      // a notification sent before the wait began as well as a wake-up without cause.
      changed.wait(lock, [&] { return releaseSoon; });
      lock.unlock();
      // The test's thread sleeps in its last release, which waits for the flush.
      EXPECT_TRUE(TestSupport::waitUntilBlocked(releasing)) << "the release neither waited nor returned";
      // Ends the exclusive transaction only after the release was seen waiting. Had it ended
      // earlier, the flush might have finished first and the test would no longer show that the
      // release waits.
      EXPECT_TRUE(query.exec(QStringLiteral("COMMIT")));
    }
    QSqlDatabase::removeDatabase(name);
  });
  {
    std::unique_lock lock(mutex);
    // The index must be locked before the source is registered, or the worker could write the row
    // straight away.
    changed.wait(lock, [&] { return held; });
  }
  cache->cacheItem(dir, path(QStringLiteral("a.pdf")), QString(), QString(), s_both);
  // The worker takes the flush and waits in it.
  EXPECT_TRUE(waitFor([&] { return scheduler->runningTasks() == 1; })) << "the flush did not start";
  // Doubles as a start signal: 0 means that the stopper has not begun, and any other value is its
  // thread id, which waitUntilBlocked needs.
  std::atomic<int> stopping{0};
  std::thread stopper([&] {
    stopping = TestSupport::systemThreadId();
    scheduler->shutdown();
  });
  while (!stopping)
    std::this_thread::yield();
  // The shutdown is under way: it waits for its worker, still in the flush.
  EXPECT_TRUE(TestSupport::waitUntilBlocked(stopping.load())) << "the shutdown neither waited nor returned";
  {
    // Set just before the release below. The holder still waits until this thread blocks, so the
    // small gap between the two does not matter.
    std::lock_guard lock(mutex);
    releaseSoon = true;
    changed.notify_all();
  }
  cache.reset();
  // Read at once and without waitFor: the row has to be there as soon as the release has returned.
  EXPECT_EQ(indexedSources(m_root), QStringList{path(QStringLiteral("a.pdf"))});
  stopper.join();
  holder.join();
}

// Without workers, the last release writes what is pending before it returns.
TEST_F(CacheManagerTest, DestructionWritesPendingChanges)
{
  // Held without calling run(), so the queued flush has no worker and the row can only come from
  // the release itself.
  auto scheduler = Torvik::BGThread::instance();
  auto cache = CacheManager::instance();
  const QString dir = cache->createCacheDir(QStringLiteral("pdfs"));
  cache->cacheItem(dir, path(QStringLiteral("a.pdf")), QString(), QString(), s_both);
  cache.reset();
  EXPECT_EQ(indexedSources(m_root), QStringList{path(QStringLiteral("a.pdf"))});

  // Also when nobody holds the shared scheduler (its task is canceled at once).
  scheduler.reset();
  // The index keeps a.pdf from the first manager. The new one adds b.pdf and c.pdf, which is why
  // three sources are expected at the end.
  cache = CacheManager::instance();
  cache->cacheItem(dir, path(QStringLiteral("b.pdf")), QString(), QString(), s_both);
  cache->cacheItem(dir, path(QStringLiteral("c.pdf")), QString(), QString(), s_both);
  cache.reset();
  EXPECT_EQ(indexedSources(m_root),
            (QStringList{path(QStringLiteral("a.pdf")), path(QStringLiteral("b.pdf")), path(QStringLiteral("c.pdf"))}));
}

TEST_F(CacheManagerTest, RemoveFromCacheBelowAFolder)
{
  auto cache = CacheManager::instance();
  const QString pdfs = cache->createCacheDir(QStringLiteral("pdfs"));
  const QString mipmaps = cache->createCacheDir(QStringLiteral("mipmaps.2"));
  const QString a = path(QStringLiteral("data/a"));
  // Byte prefixes, not folders: data/a also covers data/ab.png.
  const QStringList below = {a + QStringLiteral("/x.png"), a + QStringLiteral("/y.png"),
                             path(QStringLiteral("data/ab.png"))};
  const QString other = path(QStringLiteral("data/b.png"));
  QStringList expected;
  // Each source gets one item in either cache folder. The three sources below the prefix make 3 *
  // 2 = 6 expected files, while the two items of b.png must stay.
  for (const QString& source : below + QStringList{other})
  {
    const QString p1 = cache->cacheItem(pdfs, source, QStringLiteral("p"), QString(), s_both).path;
    const QString p2 = cache->cacheItem(mipmaps, source, QStringLiteral("00"), QStringLiteral("dds"), s_both).path;
    writeFile(p1);
    writeFile(p2);
    if (source != other)
      expected << p1 << p2;
  }
  expected.sort();
  // A fresh manager has registered nothing itself, so the removal must find the sources through
  // the index and not in the first manager's memory.
  cache.reset();
  cache = CacheManager::instance();

  EXPECT_EQ(toStrings(cache->removeFromCache(a, false)), expected);
  for (const QString& file : expected)
    EXPECT_FALSE(QFileInfo::exists(file));
  // The source b.png was not written to disk, so upToDate here simply means that its item still
  // exists.
  EXPECT_TRUE(cache->cacheItem(pdfs, other, QStringLiteral("p"), QString(), {}).upToDate);
  cache.reset();
  EXPECT_EQ(indexedSources(m_root), QStringList{other});

  CfgTest::LogCapture log;
  cache = CacheManager::instance();
  // An empty prefix would match every source. The call is refused instead: nothing is removed and
  // one error is logged.
  EXPECT_TRUE(cache->removeFromCache(QString(), false).isEmpty());
  EXPECT_EQ(log.errors(),
            QStringList{QStringLiteral("CacheManager::removeFromCache # Can't have empty cacheRoot / source")});
  // An unregistered source still loses its items.
  const QString loose = cache->cacheItem(pdfs, path(QStringLiteral("loose.pdf")), QString(), QString(), {}).path;
  writeFile(loose);
  EXPECT_EQ(toStrings(cache->removeFromCache(path(QStringLiteral("loose.pdf")), false)), QStringList{loose});
}

// With keepNewer, cached files at or after the source's time stay, and so
// does the source's registration; in a folder item only the older files go.
TEST_F(CacheManagerTest, RemoveFromCacheKeepNewer)
{
  auto cache = CacheManager::instance();
  const QString pdfs = cache->createCacheDir(QStringLiteral("pdfs"));
  const QDateTime t = QDateTime::fromSecsSinceEpoch(1700000000);
  const QString source = path(QStringLiteral("docs/a.pdf"));
  writeFile(source, t);

  // Three items of one source with time t: a file of the same age, one 5 s older, and a folder
  // holding one page 5 s older and one 5 s newer.
  const QString same = cache->cacheItem(pdfs, source, QStringLiteral("same"), QString(), s_both).path;
  const QString older = cache->cacheItem(pdfs, source, QStringLiteral("older"), QString(), s_both).path;
  const QString pages = cache->cacheItem(pdfs, source, QStringLiteral("pages"), QString(), s_both).path;
  writeFile(same, t);
  writeFile(older, t.addSecs(-5));
  writeFile(pages + QStringLiteral("/page-1.png"), t.addSecs(-5));
  writeFile(pages + QStringLiteral("/page-2.png"), t.addSecs(5));

  // Only what is strictly older than the source goes: "older" and page-1.png. The file with the
  // equal time and the newer page stay.
  EXPECT_EQ(toStrings(cache->removeFromCache(source, true)), sorted({older, pages + QStringLiteral("/page-1.png")}));
  EXPECT_TRUE(QFileInfo::exists(same));
  EXPECT_TRUE(QFileInfo::exists(pages + QStringLiteral("/page-2.png")));
  cache.reset();
  EXPECT_EQ(indexedSources(m_root), QStringList{source});

  // Without keepNewer everything goes, folder items whole.
  cache = CacheManager::instance();
  // The result lists the files inside a folder item, not the folder itself, although the folder is
  // removed too.
  EXPECT_EQ(toStrings(cache->removeFromCache(source, false)), sorted({same, pages + QStringLiteral("/page-2.png")}));
  EXPECT_FALSE(QFileInfo::exists(pages));
  cache.reset();
  EXPECT_TRUE(indexedSources(m_root).isEmpty());
}

// A cached file that is itself a registered source loses its derived items.
TEST_F(CacheManagerTest, RemoveFromCacheTakesDerivedItems)
{
  auto cache = CacheManager::instance();
  const QString pdfs = cache->createCacheDir(QStringLiteral("pdfs"));
  const QString mipmaps = cache->createCacheDir(QStringLiteral("mipmaps.2"));
  const QString source = path(QStringLiteral("docs/a.pdf"));
  const QString page = cache->cacheItem(pdfs, source, QStringLiteral("page"), QString(), s_both).path;
  writeFile(page);
  // The path of the cached page serves as the source here, which links the two items: a.pdf leads
  // to the page, and the page leads to the mipmap.
  const QString mipmap = cache->cacheItem(mipmaps, page, QStringLiteral("00"), QStringLiteral("dds"), s_both).path;
  writeFile(mipmap);
  cache.reset();
  cache = CacheManager::instance();

  const QList<QByteArray> removed = cache->removeFromCache(source, false);
  // Compared without sorting, so the order counts: the page comes first, then the item derived
  // from it.
  EXPECT_EQ(removed, (QList<QByteArray>{page.toUtf8(), mipmap.toUtf8()}));
  EXPECT_FALSE(QFileInfo::exists(mipmap));
  cache.reset();
  EXPECT_TRUE(indexedSources(m_root).isEmpty());
}

TEST_F(CacheManagerTest, ClearCacheDir)
{
  auto cache = CacheManager::instance();
  const QString pdfs = cache->createCacheDir(QStringLiteral("pdfs"));
  const QString item = cache->cacheItem(pdfs, path(QStringLiteral("a.pdf")), QString(), QString(), s_both).path;
  // The item path becomes a folder here, with a page as its content.
  writeFile(item + QStringLiteral("/page-1.png"));
  // README lies directly in the cache folder and "abc" is not a two-digit HH folder. Clearing
  // takes only what lies in the item layout, so both must remain.
  writeFile(pdfs + QStringLiteral("/README"));
  writeFile(pdfs + QStringLiteral("/abc/kept"));
  // A cached file that is registered as a source is dropped from the index.
  cache->cacheItem(pdfs, item + QStringLiteral("/page-1.png"), QString(), QString(), {CacheManager::REGISTER_SOURCE});

  CfgTest::LogCapture log;
  // A relative path and an empty one are both refused with an error in the log, so nothing is
  // removed.
  EXPECT_TRUE(cache->clearCacheDir(QStringLiteral("relative/pdfs")).isEmpty());
  EXPECT_TRUE(cache->clearCacheDir(QString()).isEmpty());
  EXPECT_EQ(log.errors(),
            (QStringList{QStringLiteral("CacheManager::clearCacheDir # Invalid cache dir 'relative/pdfs'"),
                         QStringLiteral("CacheManager::clearCacheDir # Invalid cache dir ''")}));

  EXPECT_EQ(toStrings(cache->clearCacheDir(pdfs)), QStringList{item + QStringLiteral("/page-1.png")});
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(item).absolutePath()));
  EXPECT_TRUE(QFileInfo::exists(pdfs + QStringLiteral("/README")));
  EXPECT_TRUE(QFileInfo::exists(pdfs + QStringLiteral("/abc/kept")));
  cache.reset();
  // The source whose items were in the folder stays registered.
  EXPECT_EQ(indexedSources(m_root), QStringList{path(QStringLiteral("a.pdf"))});
}

TEST_F(CacheManagerTest, SetCacheRoot)
{
  auto cache = CacheManager::instance();
  const QString other = path(QStringLiteral("other-root"));
  ASSERT_TRUE(QDir().mkpath(other));
  cache->cacheItem(cache->createCacheDir(QStringLiteral("pdfs")), path(QStringLiteral("a.pdf")), {}, {}, s_both);
  cache->setCacheRoot(other);
  EXPECT_EQ(cache->cacheRoot(), other);
  // What was registered before the switch and not yet written goes to the
  // index in use when it is written.
  cache->cacheItem(cache->createCacheDir(QStringLiteral("pdfs")), path(QStringLiteral("b.pdf")), {}, {}, s_both);
  cache.reset();
  // The release writes both pending sources to the index of the new root, a.pdf included, although
  // it was registered under the old one.
  EXPECT_EQ(indexedSources(other), (QStringList{path(QStringLiteral("a.pdf")), path(QStringLiteral("b.pdf"))}));
  EXPECT_TRUE(indexedSources(m_root).isEmpty());

  cache = CacheManager::instance();
  // The other root belonged to the released manager only; a new one starts at the default again.
  EXPECT_EQ(cache->cacheRoot(), m_root);
  cache->setCacheRoot(other);
  // An empty string switches back to the default root.
  cache->setCacheRoot(QString());
  EXPECT_EQ(cache->cacheRoot(), m_root);
}

// Two child processes and this one write the same index at the same time;
// every registration arrives, and a later manager knows the children's
// sources and removes their items.
TEST_F(CacheManagerTest, IndexSharedByProcesses)
{
  auto scheduler = Torvik::BGThread::instance();
  scheduler->run(1);
  auto cache = CacheManager::instance();
  const QString mine = path(QStringLiteral("parent/a.pdf"));
  cache->cacheItem(cache->createCacheDir(QStringLiteral("pdfs")), mine, {}, {}, s_both);

  // Separate prefixes keep the two children's sources apart, so that one child's share can be
  // removed later by its prefix.
  const std::string first = QFile::encodeName(path(QStringLiteral("first/s"))).toStdString();
  const std::string second = QFile::encodeName(path(QStringLiteral("second/s"))).toStdString();
  CfgTest::ChildProcess childA(CfgTest::Env{{"ZORV_TEST_CACHE_CHILD", first}, {"ZORV_TEST_CACHE_COUNT", "40"}});
  CfgTest::ChildProcess childB(CfgTest::Env{{"ZORV_TEST_CACHE_CHILD", second}, {"ZORV_TEST_CACHE_COUNT", "40"}});
  ASSERT_TRUE(childA.started());
  ASSERT_TRUE(childB.started());
  EXPECT_EQ(childA.readLine(), "done");
  EXPECT_EQ(childB.readLine(), "done");
  EXPECT_EQ(childA.wait(), 0);
  EXPECT_EQ(childB.wait(), 0);
  // One source of this process and 40 from each child make 81. The wait is for this process's own
  // row, which its background worker writes; the children wrote theirs before they ended.
  EXPECT_TRUE(waitFor([&] { return indexedSources(m_root).size() == 81; }));
  EXPECT_TRUE(indexedSources(m_root).contains(mine));

  cache.reset();
  cache = CacheManager::instance();
  // The new manager did not register these sources itself. Each of the first child's 40 sources
  // has one file, hence 40 removed paths.
  const QList<QByteArray> removed = cache->removeFromCache(path(QStringLiteral("first")), false);
  EXPECT_EQ(removed.size(), 40);
  for (const QByteArray& file : removed)
    EXPECT_TRUE(file.startsWith((m_root + QStringLiteral("/child/")).toUtf8()));
  cache.reset();
  // 81 - 40 leaves 41 sources: the second child's 40 and the one of this process.
  EXPECT_EQ(indexedSources(m_root).size(), 41);
  scheduler->shutdown();
}

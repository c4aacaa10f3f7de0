// Crash reports: the report database, whole crashes of a child program read
// back from the minidump, and the upload of reports.
#include "crash/CrashTestSupport.hpp"

using namespace Torvik;
using namespace CrashTest;
namespace CH = Torvik::CrashHandler;

// --- The report database

namespace
{
  // Plants a report by hand: a dump holding only the four magic bytes and a key=value .meta file
  // beside it, both named after one new uuid, which is returned for later calls on the database.
  // The folder has to exist already, since opening a QFile creates a file but no directories, so a
  // database must be opened at that path first.
  QString addReport(const QString& database, const char* folder, qint64 created, bool uploaded)
  {
    // A uuid in text form takes 36 characters and a terminating zero, so 40 bytes hold it.
    char uuid[40];
    CH::detail::makeUuid(uuid);
    const QString base = database + '/' + folder + '/' + uuid;
    QFile dump(base + ".dmp");
    dump.open(QIODevice::WriteOnly);
    dump.write("MDMP");
    dump.close();
    QFile meta(base + ".meta");
    meta.open(QIODevice::WriteOnly);
    // For created = 1 and uploaded = false the file reads creation_time=1 and uploaded=0, each on
    // its own line.
    meta.write("creation_time=" + QByteArray::number(created) + "\nuploaded=" + (uploaded ? "1" : "0") + "\n");
    meta.close();
    return QString::fromLatin1(uuid);
  }
}

TEST(CrashReportDatabase, FoldersAreOwnerOnly)
{
  // The database path lies below the temporary folder and does not exist yet, so opening it has to
  // make the root and the four subfolders checked here.
  QTemporaryDir dir;
  auto db = CrashReportDatabase::open(dir.filePath("db"));
  ASSERT_TRUE(db);
  for (const char* folder : {"", "/new", "/pending", "/completed", "/attachments"})
  {
    struct stat info = {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("db") + folder).constData(), &info), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also carries; 0700
    // leaves group and others with nothing.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_EQ(db->clientId().size(), 36);
  EXPECT_FALSE(db->uploadsEnabled());
  EXPECT_EQ(db->setUploadsEnabled(true), CrashReportDatabase::NoError);
  // A second object opened on the same folder has to see the flag, so it cannot live only in the
  // object that set it.
  EXPECT_TRUE(CrashReportDatabase::open(dir.filePath("db"))->uploadsEnabled());
}

// All steps share one database and their order matters: the last parts destroy the pending folder
// and then the settings, after which no request can succeed any more.
TEST(CrashReportDatabase, EveryStatusCode)
{
  QTemporaryDir dir;
  const QString path = dir.filePath("db");
  auto db = CrashReportDatabase::open(path);
  ASSERT_TRUE(db);
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  // The three reports have the same age and folder and differ only in the uploaded flag and the
  // lock, so each different answer below comes from one of those two.
  const QString fresh = addReport(path, "completed", now - 100, false);
  const QString sent = addReport(path, "completed", now - 100, true);
  const QString busy = addReport(path, "completed", now - 100, false);
  ASSERT_TRUE(db->lockReport("completed", busy));

  // Uploads off: nothing may be asked for.
  EXPECT_EQ(db->requestUpload(fresh), CrashReportDatabase::CannotRequestUpload);
  // Has to come before the other requests: with uploads off even the faultless report above was
  // refused with CannotRequestUpload.
  db->setUploadsEnabled(true);
  EXPECT_EQ(db->requestUpload(fresh), CrashReportDatabase::NoError);
  QList<CrashReportDatabase::Report> pending;
  EXPECT_EQ(db->pendingReports(pending), CrashReportDatabase::NoError);
  // Only the report whose request succeeded may show up as pending; the uploaded and the locked
  // one are still in completed.
  ASSERT_EQ(pending.size(), 1);
  EXPECT_EQ(pending[0].uuid, fresh);
  EXPECT_EQ(pending[0].creationTime, now - 100);
  // A well-formed uuid without a report and, in the next check, a path in place of a uuid must
  // both be answered as not found.
  EXPECT_EQ(db->requestUpload("00000000-0000-4000-8000-000000000000"), CrashReportDatabase::ReportNotFound);
  EXPECT_EQ(db->requestUpload("../../etc/passwd"), CrashReportDatabase::ReportNotFound);
  EXPECT_EQ(db->requestUpload(sent), CrashReportDatabase::CannotRequestUpload);
  EXPECT_EQ(db->requestUpload(busy), CrashReportDatabase::BusyError);
  // From here on the lock must not be what stops this report, or the checks below would get
  // BusyError instead of the errors they provoke.
  db->unlockReport("completed", busy);

  // The pending folder made unreadable (a file in its place): file system error.
  QDir(path + "/pending").removeRecursively();
  // A plain file under the folder's name can be neither listed nor moved into. Unlike cleared
  // permission bits, this also holds when the tests run as root.
  QFile blocker(path + "/pending");
  blocker.open(QIODevice::WriteOnly);
  blocker.close();
  EXPECT_EQ(db->pendingReports(pending), CrashReportDatabase::FileSystemError);
  EXPECT_EQ(db->requestUpload(busy), CrashReportDatabase::FileSystemError);

  // Broken settings: database error.
  QFile settings(path + "/settings");
  settings.open(QIODevice::WriteOnly | QIODevice::Truncate);
  settings.write("garbage without equals\n");
  settings.close();
  // The pending folder is still blocked at this point, yet the database error is expected:
  // unreadable settings take precedence over the folder.
  EXPECT_EQ(db->requestUpload(busy), CrashReportDatabase::DatabaseError);
  EXPECT_EQ(db->setUploadsEnabled(true), CrashReportDatabase::DatabaseError);

  // Each status has its text; 4 only at DEBUG, 0 nothing.
  const std::pair<int, const char*> texts[] = {
    {1, "ctx: Report not found"}, {2, "ctx: File system error"},    {3, "ctx: DB error"},
    {4, "ctx: The DB is locked"}, {5, "ctx: Can't request upload"},
  };
  for (const auto& [status, text] : texts)
  {
    // Each status is captured on its own, so the size check proves one message per call and not
    // just the right total.
    const auto messages = captureDuring([&] { CH::detail::logStatus(status, "ctx"); });
    ASSERT_EQ(messages.size(), 1u) << status;
    EXPECT_EQ(messages[0].text, text);
    EXPECT_EQ(messages[0].severity, status == 4 ? Trace::DEBUG : Trace::ERROR);
  }
  EXPECT_TRUE(captureDuring([] { CH::detail::logStatus(0, "ctx"); }).empty());
}

// Each case plants two completed reports a day apart, hands the list to uploadOlderReport and
// reads from the pending folder whether the newer one was requested. The cases fix only that one
// day is young enough and eight days are too old, not where the limit lies between them.
TEST(CrashReportDatabase, OlderReportUploadRule)
{
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  struct Case
  {
    const char* name;
    // Seconds between the creation of the newer report and now; the other report is always 86400
    // seconds older.
    qint64 age;
    bool uploaded;
    bool requested;
  };
  const Case cases[] = {
    {"yesterday, never sent", 86400, false, true},
    {"eight days old", 8 * 86400, false, false},
    {"already uploaded", 3600, true, false},
  };
  for (const Case& c : cases)
  {
    // Every case gets its own folder, so a report requested in one pass cannot be counted in the
    // next.
    QTemporaryDir dir;
    auto db = CrashReportDatabase::open(dir.filePath("db"));
    db->setUploadsEnabled(true);
    // An older report is never the one taken.
    addReport(db->path(), "completed", now - c.age - 86400, false);
    // In the last case this report is one hour old and already uploaded, while the other is 3600 +
    // 86400 = 90000 seconds old and was never sent. Nothing may become pending even so: the older
    // one is no substitute.
    const QString newest = addReport(db->path(), "completed", now - c.age, c.uploaded);
    QList<CrashReportDatabase::Report> completed;
    db->completedReports(completed);
    // The same `now` that dated the reports is passed in, so their ages are exact however long the
    // test takes.
    CH::detail::uploadOlderReport(*db, completed, now);
    QList<CrashReportDatabase::Report> pending;
    db->pendingReports(pending);
    EXPECT_EQ(pending.size(), c.requested ? 1 : 0) << c.name;
    // A failed EXPECT does not end the test, so this guard keeps pending[0] from being read on an
    // empty list.
    if (c.requested && !pending.isEmpty())
    {
      EXPECT_EQ(pending[0].uuid, newest) << c.name;
    }
  }
}

// Both reports carry the creation time 1, a second after the epoch, and both are locked. Only the
// age of the lock file tells them apart, so the age of the report itself cannot be what decides.
TEST(CrashReportDatabase, CleaningByLockAge)
{
  QTemporaryDir dir;
  auto db = CrashReportDatabase::open(dir.filePath("db"));
  const QString stale = addReport(db->path(), "pending", 1, false);
  const QString live = addReport(db->path(), "pending", 1, false);
  ASSERT_TRUE(db->lockReport("pending", stale));
  ASSERT_TRUE(db->lockReport("pending", live));
  const QString staleLock = db->path() + "/pending/" + stale + ".lock";
  QFile lock(staleLock);
  // ReadWrite opens the lock without truncating it, and setFileTime works only on an open file.
  lock.open(QIODevice::ReadWrite);
  // The lock becomes 3600 seconds old, twice the 1800 passed to cleanDatabase, while the other
  // lock is only moments old.
  lock.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
  lock.close();
  EXPECT_EQ(db->cleanDatabase(1800), 1);
  QList<CrashReportDatabase::Report> pending;
  db->pendingReports(pending);
  // The surviving report is still locked, so this also shows that pendingReports lists locked
  // reports.
  ASSERT_EQ(pending.size(), 1);
  EXPECT_EQ(pending[0].uuid, live);
}

// --- Whole crashes of a child program

class CrashReport : public ::testing::Test
{
protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no child is started on an invalid
  // folder.
  void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
  // Only builds the path. Tests remove this folder between two runs of the child, while the
  // temporary folder around it stays until the fixture ends.
  QString database() const { return m_dir.filePath("CrashDumps"); }

  // The one report a crash left, parsed; checks what every report carries.
  Dump onlyReport()
  {
    // The end of the child does not mean the end of the handler's work, so the folders may be
    // looked at only after this wait.
    EXPECT_TRUE(waitForReports(database(), 1));
    // Without an upload address every report is complete at once.
    EXPECT_TRUE(reportsIn(database(), "pending").isEmpty());
    QStringList reports = reportsIn(database(), "completed");
    // This function returns a value, so the ASSERT macros, which need a void function, cannot be
    // used. Without a report the caller gets an empty Dump whose `valid` is false.
    EXPECT_EQ(reports.size(), 1);
    if (reports.isEmpty())
      return Dump();
    // Kept for tests that need the report's uuid, which is the file name without its suffix.
    m_reportPath = reports.first();
    Dump dump = readDump(m_reportPath);
    EXPECT_TRUE(dump.valid);
    EXPECT_EQ(dump.annotations.value("prod"), "TorvikCrashChild");
    EXPECT_FALSE(dump.annotations.value("ver").isEmpty());
    EXPECT_FALSE(dump.annotations.value("hostname").isEmpty());
    EXPECT_EQ(dump.annotations.value("test-key"), "test-value");
    EXPECT_NE(std::find(dump.threadIds.begin(), dump.threadIds.end(), dump.exceptionThread), dump.threadIds.end())
      << "the thread list holds the crashing thread";
    bool childModule = false;
    // Only the end of the path is compared, because the folder before it depends on where the
    // child was built.
    for (const QString& module : dump.modules)
      childModule = childModule || module.endsWith("/TorvikCrashChild");
    EXPECT_TRUE(childModule);
    EXPECT_TRUE(dump.maps.contains("TorvikCrashChild"));
    // The log ring, found through its annotation in the dump's memory.
    const uint64_t ring = dump.annotations.value("attachment-addr:Application log").toULongLong(nullptr, 16);
    // The area is 128 KiB: 8 bytes of counter and 131064 bytes of text. memoryAt gives nothing
    // unless a single dumped range covers all of it, and then the marker check below fails.
    const QByteArray log = ringText(dump.memoryAt(ring, 131072));
    // Only what was logged once `init` had installed the ring's filter.
    EXPECT_FALSE(log.contains("marker-123"));
    EXPECT_TRUE(log.contains("CrashChild # before the end marker-456"));
    const uint64_t config = dump.annotations.value("attachment-addr:config.txt").toULongLong(nullptr, 16);
    // The expected text is exactly 33 characters long, so neither a terminator nor the bytes
    // behind it are compared.
    EXPECT_EQ(dump.memoryAt(config, 33), "screen configuration of the child");
    return dump;
  }

  QTemporaryDir m_dir;
  // Empty until onlyReport has found a report.
  QString m_reportPath;
};

// The child must still die of the signal that its way of ending raises, and the same number must
// stand in the dump as its exception code. Three of the four ways end in SIGABRT, so only the log
// text tells the fatal one apart.
TEST_F(CrashReport, EachWayOfDyingLeavesAReport)
{
  const std::pair<const char*, int> cases[] = {
    {"segv", SIGSEGV},
    {"abort", SIGABRT},
    {"fatal", SIGABRT},
    {"terminate", SIGABRT},
  };
  for (const auto& [mode, signo] : cases)
  {
    SCOPED_TRACE(mode);
    // All modes share the fixture's folder, and onlyReport accepts exactly one report; without
    // this the second pass would find two.
    QDir(database()).removeRecursively();
    const ChildResult child = runChild(mode, database());
    EXPECT_FALSE(child.exited) << child.err.constData();
    EXPECT_EQ(child.signal, signo);
    const Dump dump = onlyReport();
    EXPECT_EQ(dump.exceptionCode, static_cast<uint32_t>(signo));
    EXPECT_GE(dump.threadIds.size(), 2u) << "the handler reads every thread";
    if (std::strcmp(mode, "fatal") == 0)
    {
      // The fatal message is the one that brings the child down, so finding it in the dump shows
      // that it reached the ring before the abort.
      const uint64_t ring = dump.annotations.value("attachment-addr:Application log").toULongLong(nullptr, 16);
      EXPECT_TRUE(ringText(dump.memoryAt(ring, 131072)).contains("[FATAL] CrashChild # giving up marker-789"));
    }
    // The handler copied the attachments beside the report.
    const QString uuid = QFileInfo(m_reportPath).completeBaseName();
    // Attachments have a folder per report, named by the uuid, so equal file names from different
    // crashes do not collide.
    QFile config(database() + "/attachments/" + uuid + "/config.txt");
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    EXPECT_EQ(config.readAll(), "screen configuration of the child");
  }
}

// The thread count tells who wrote the report: exactly one here, against at least two where the
// handler could read the whole child.
TEST_F(CrashReport, RefusedTracingLeavesTheCrashingThreadsReport)
{
  const ChildResult child = runChild("refused-segv", database());
  EXPECT_EQ(child.signal, SIGSEGV) << child.err.constData();
  const Dump dump = onlyReport();
  EXPECT_EQ(dump.exceptionCode, static_cast<uint32_t>(SIGSEGV));
  EXPECT_EQ(dump.threadIds.size(), 1u) << "the crashing thread wrote its own report";
}

// Covers two runs: one where the handler is gone when the crash comes, and one where a new handler
// has taken over. Only the second demands several threads, since the first leaves open who wrote
// the report.
TEST_F(CrashReport, HandlerDeathLosesNoReport)
{
  const ChildResult killed = runChild("killhandler-segv", database());
  EXPECT_EQ(killed.signal, SIGSEGV) << killed.err.constData();
  onlyReport();

  QDir(database()).removeRecursively();
  const ChildResult restarted = runChild("restart", database());
  EXPECT_TRUE(restarted.out.contains("restarted")) << restarted.out.constData() << restarted.err.constData();
  EXPECT_EQ(restarted.signal, SIGSEGV);
  const Dump dump = onlyReport();
  EXPECT_GE(dump.threadIds.size(), 2u) << "the new handler wrote it";
}

// The single report that onlyReport insists on must be complete and carry the annotations, so a
// second crash may neither cut it short nor add another one.
TEST_F(CrashReport, SecondCrashWhileWritingKeepsTheFirstReport)
{
  const ChildResult child = runChild("double-segv", database());
  EXPECT_EQ(child.signal, SIGSEGV) << child.err.constData();
  const Dump dump = onlyReport();
  EXPECT_EQ(dump.exceptionCode, static_cast<uint32_t>(SIGSEGV));
}

TEST_F(CrashReport, UnwritableFolderNeitherHangsNorPretends)
{
  const auto started = std::chrono::steady_clock::now();
  const ChildResult child = runChild("unwritable-segv", database());
  EXPECT_EQ(child.signal, SIGSEGV) << child.err.constData();
  // The limit lies below the 120 seconds after which runChild kills the child, so a hang fails
  // here as well as in the signal check.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(100));
  EXPECT_TRUE(reportsIn(database(), "completed").isEmpty());
}

TEST_F(CrashReport, InitTwiceLogsAndChangesNothing)
{
  const ChildResult child = runChild("twice", database());
  EXPECT_TRUE(child.exited);
  // Other output may come first; the verdict is the last line. Without trimmed() the final newline
  // would make split() return an empty last item.
  EXPECT_EQ(child.out.trimmed().split('\n').last(), "reinit-logged");
}

TEST_F(CrashReport, MakeDumpReturnsAPathAndGoesOn)
{
  const ChildResult child = runChild("dump", database());
  ASSERT_TRUE(child.exited) << child.err.constData();
  EXPECT_EQ(child.exitCode, 0);
  const QString path = QString::fromLocal8Bit(child.out.trimmed().split('\n').last());
  ASSERT_TRUE(QFileInfo(path).isFile()) << child.out.constData();
  // The printed path must already be the final one, so the move to completed has to be over when
  // the call returns.
  EXPECT_TRUE(path.startsWith(database() + "/completed/"));
  const Dump dump = readDump(path);
  ASSERT_TRUE(dump.valid);
  // No signal was involved. The value is 0 both when the dump has no exception stream and when
  // that stream holds the code 0.
  EXPECT_EQ(dump.exceptionCode, 0u);
  EXPECT_GE(dump.threadIds.size(), 2u);
  EXPECT_EQ(dump.annotations.value("test-key"), "test-value");
}

namespace
{
  // A one-shot HTTP receiver on 127.0.0.1 that answers every POST with an id.
  class Receiver
  {
  public:
    // The thread starts in the constructor's body, when all members exist, including the mutex and
    // the request that are declared after it.
    Receiver()
    {
      m_thread = std::thread([this] { serve(); });
    }
    ~Receiver()
    {
      // serve() looks at the flag between polls of 100 ms, so an idle receiver ends within about
      // that time. The join keeps the thread from outliving the members it uses.
      m_stop = true;
      m_thread.join();
    }
    QString url() const { return QString("http://127.0.0.1:%1/submit").arg(m_listener.port()); }
    // Returns a copy under the lock, since serve() writes from its own thread. It is empty until a
    // connection has been read and answered, which lets a test wait on it.
    QByteArray request()
    {
      std::lock_guard lock(m_mutex);
      return m_request;
    }

  private:
    // Takes connections one after another until the flag is set; a later request replaces the
    // stored one.
    void serve()
    {
      while (!m_stop)
      {
        pollfd waiting{m_listener.descriptor(), POLLIN, 0};
        // A timeout gives 0 and an error -1; both lead back to the check of the stop flag.
        if (::poll(&waiting, 1, 100) != 1)
          continue;
        const int client = ::accept4(m_listener.descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
        QByteArray received;
        char buffer[65536];
        while (true)
        {
          // recv may deliver any part of the request, so the header is searched for again after
          // every piece until the whole body is there.
          const int headerEnd = received.indexOf("\r\n\r\n");
          if (headerEnd >= 0)
          {
            const int at = received.toLower().indexOf("content-length:");
            // The name with its colon is 15 characters long. From "Content-Length: 120" the slice
            // is " 120", which becomes 120 after trimming.
            const int length = received.mid(at + 15, received.indexOf("\r\n", at) - at - 15).trimmed().toInt();
            // The blank line takes 4 bytes: with the header ending at 200 and a length of 50, the
            // request is complete at 254 bytes.
            if (received.size() >= headerEnd + 4 + length)
              break;
          }
          const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
          if (n <= 0)
            break;
          received.append(buffer, static_cast<int>(n));
        }
        // The body "report-42" has the 9 bytes announced, and comes back in the upload test as the
        // report's remoteId.
        const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nreport-42";
        ::send(client, answer.constData(), static_cast<size_t>(answer.size()), MSG_NOSIGNAL);
        ::close(client);
        // The lock is taken only for the assignment, so request() never has to wait for the
        // network.
        std::lock_guard lock(m_mutex);
        m_request = received;
      }
    }

    TestSupport::LoopbackListener m_listener{0, 4};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    QByteArray m_request;
  };

  // Cuts one value out of a multipart body. A missing field and an empty one both give an empty
  // result.
  QByteArray formField(const QByteArray& body, const QByteArray& name)
  {
    // The closing quote is part of the search, so "ver" does not match a longer name that begins
    // with it.
    const int at = body.indexOf("name=\"" + name + "\"");
    if (at < 0)
      return {};
    // The value starts after the blank line that ends the part's headers and runs up to the line
    // break before the next boundary, which begins with two hyphens.
    const int start = body.indexOf("\r\n\r\n", at) + 4;
    return body.mid(start, body.indexOf("\r\n--", start) - start);
  }
}

TEST_F(CrashReport, UploadReachesTheCollector)
{
  // Must exist before the child starts, because the address handed to the child contains the port
  // the listener got.
  Receiver receiver;
  const ChildResult child = runChild("dump-upload", database(), receiver.url());
  ASSERT_TRUE(child.exited) << child.err.constData();
  (void)TestSupport::waitUntil([&] { return !receiver.request().isEmpty(); }, 60000);
  // The result of the wait is dropped; if it timed out, the check for an empty request reports it.
  const QByteArray request = receiver.request();
  ASSERT_FALSE(request.isEmpty());
  EXPECT_TRUE(request.startsWith("POST /submit HTTP/1.1\r\n"));
  EXPECT_TRUE(request.contains("Content-Type: multipart/form-data; boundary="));
  EXPECT_EQ(formField(request, "prod"), "TorvikCrashChild");
  EXPECT_FALSE(formField(request, "ver").isEmpty());
  EXPECT_FALSE(formField(request, "hostname").isEmpty());
  EXPECT_EQ(formField(request, "test-key"), "test-value");
  EXPECT_EQ(formField(request, "guid").size(), 36);
  EXPECT_TRUE(formField(request, "upload_file_minidump").startsWith("MDMP"));
  EXPECT_EQ(formField(request, "config.txt"), "screen configuration of the child");
  EXPECT_TRUE(formField(request, "Application log").contains("marker-456"));

  // The report is recorded as uploaded, with the collector's id.
  auto db = CrashReportDatabase::open(database());
  QList<CrashReportDatabase::Report> completed;
  (void)TestSupport::waitUntil(
    [&] {
      // The same list is passed at every poll, so the later size check counts on completedReports
      // replacing the content rather than appending to it.
      db->completedReports(completed);
      return !completed.isEmpty() && completed[0].uploaded;
    },
    60000);
  ASSERT_EQ(completed.size(), 1);
  EXPECT_TRUE(completed[0].uploaded);
  EXPECT_EQ(completed[0].remoteId, "report-42");
}

TEST(CrashUpload, PlainHttpOnlyToLoopback)
{
  QTemporaryDir dir;
  // The file is really there, so a missing dump cannot be the cause of a refusal.
  const QString dump = dir.filePath("x.dmp");
  QFile file(dump);
  file.open(QIODevice::WriteOnly);
  file.write("MDMP");
  file.close();
  QString error;
  // The host belongs to a block reserved for documentation. The error must speak of loopback, so a
  // mere failure to connect would not pass.
  EXPECT_FALSE(CH::detail::uploadReport("http://192.0.2.1/submit", {}, dump, {}, nullptr, &error));
  EXPECT_TRUE(error.contains("loopback")) << error.toStdString();
  // The host is loopback this time, which leaves the scheme as the ground for refusal.
  EXPECT_FALSE(CH::detail::uploadReport("ftp://127.0.0.1/submit", {}, dump, {}, nullptr, &error));
}

namespace
{
  // A TLS server on 127.0.0.1 with a fresh self-signed certificate that no
  // client trusts; it counts the requests that got through the handshake.
  class UntrustedTlsServer
  {
  public:
    UntrustedTlsServer()
    {
      EVP_PKEY* key = EVP_RSA_gen(2048);
      X509* cert = X509_new();
      ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
      // The certificate is valid from now for one hour, so its dates give a client no reason to
      // refuse it.
      X509_gmtime_adj(X509_getm_notBefore(cert), 0);
      X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
      X509_set_pubkey(cert, key);
      X509_NAME* name = X509_get_subject_name(cert);
      // The common name equals the host in url(), which leaves the missing trust as the flaw. The
      // -1 for the length lets OpenSSL measure the string itself.
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                                 0);
      // Issuer equal to subject makes the certificate self-signed. It has to be set before
      // X509_sign, whose signature covers it.
      X509_set_issuer_name(cert, name);
      X509_sign(cert, key, EVP_sha256());
      m_ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(m_ctx, cert);
      SSL_CTX_use_PrivateKey(m_ctx, key);
      // The context holds its own references to the certificate and the key, so the local ones are
      // released here.
      X509_free(cert);
      EVP_PKEY_free(key);

      m_thread = std::thread([this] {
        pollfd waiting{m_listener.descriptor(), POLLIN, 0};
        // Without a client the thread gives up after 30 seconds, so the join in the destructor
        // cannot wait for ever.
        if (::poll(&waiting, 1, 30000) != 1)
          return;
        const int client = ::accept4(m_listener.descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, client);
        // A client that rejects the certificate breaks off the handshake, and SSL_accept does not
        // return 1. Only data read after a completed handshake counts as a request.
        if (SSL_accept(ssl) == 1)
        {
          char buffer[1024];
          if (SSL_read(ssl, buffer, sizeof(buffer)) > 0)
            m_requests++;
        }
        SSL_free(ssl);
        ::close(client);
      });
    }
    ~UntrustedTlsServer()
    {
      // The join comes first because the thread makes its SSL object from the context freed next.
      m_thread.join();
      SSL_CTX_free(m_ctx);
    }
    QString url() const { return QString("https://127.0.0.1:%1/submit").arg(m_listener.port()); }
    int requests() const { return m_requests; }

  private:
    // First, so that a failed listen leaves nothing else made.
    TestSupport::LoopbackListener m_listener{0, 4};
    SSL_CTX* m_ctx = nullptr;
    // Atomic, because the server's thread raises it while the test's thread reads it.
    std::atomic<int> m_requests{0};
    std::thread m_thread;
  };
}

TEST(CrashUpload, UntrustedCertificateIsRefused)
{
  QTemporaryDir dir;
  const QString dump = dir.filePath("x.dmp");
  QFile file(dump);
  file.open(QIODevice::WriteOnly);
  file.write("MDMP");
  file.close();
  UntrustedTlsServer server;
  QString error;
  EXPECT_FALSE(CH::detail::uploadReport(server.url(), {{"prod", "p"}}, dump, {}, nullptr, &error));
  // The reason is checked too, since a refused connection would also make uploadReport return
  // false.
  EXPECT_TRUE(error.contains("certificate")) << error.toStdString();
  EXPECT_EQ(server.requests(), 0) << "nothing of the report was sent";
}

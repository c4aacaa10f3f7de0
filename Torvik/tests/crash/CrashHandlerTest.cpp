// Crash reports: annotations, attachments, the log ring, the report
// database, and whole crashes of a child program read back from the minidump.
#include "support/CfgTestSupport.hpp"

#include <TestSupport/LoopbackListener.hpp>
#include <Torvik/crash/AttachmentRingBuffer.hpp>
#include <Torvik/crash/CrashHandler.hpp>
#include <Torvik/crash/CrashHandlerFilter.hpp>
#include <Torvik/crash/CrashHandlerPrivate.hpp>
#include <Torvik/crash/CrashReportDatabase.hpp>
#include <Torvik/log/LambdaFilter.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/log/TraceMessage.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

using namespace Torvik;
namespace CH = Torvik::CrashHandler;

namespace
{
  // --- A reader of the minidump format of our own, independent of the writer.

  struct Dump
  {
    bool valid = false;
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> streams; // type -> (size, rva)
    std::vector<uint32_t> threadIds;
    uint32_t exceptionThread = 0;
    uint32_t exceptionCode = 0;
    std::vector<QString> modules;
    std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> memory; // start, size, rva
    QByteArray maps;
    QMap<QByteArray, QByteArray> annotations;
    QByteArray bytes;

    uint32_t u32(uint32_t at) const
    {
      uint32_t v = 0;
      if (at + 4 <= static_cast<uint32_t>(bytes.size()))
        std::memcpy(&v, bytes.constData() + at, 4);
      return v;
    }
    uint64_t u64(uint32_t at) const
    {
      uint64_t v = 0;
      if (at + 8 <= static_cast<uint32_t>(bytes.size()))
        std::memcpy(&v, bytes.constData() + at, 8);
      return v;
    }
    QByteArray memoryAt(uint64_t address, uint32_t length) const
    {
      for (const auto& [start, size, rva] : memory)
      {
        if (address >= start && address + length <= start + size)
          return bytes.mid(static_cast<int>(rva + (address - start)), static_cast<int>(length));
      }
      return {};
    }
  };

  Dump readDump(const QString& path)
  {
    Dump dump;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      return dump;
    dump.bytes = file.readAll();
    if (!dump.bytes.startsWith("MDMP"))
      return dump;
    const uint32_t count = dump.u32(8);
    const uint32_t directory = dump.u32(12);
    for (uint32_t i = 0; i < count; ++i)
      dump.streams[dump.u32(directory + 12 * i)] = {dump.u32(directory + 12 * i + 4), dump.u32(directory + 12 * i + 8)};
    auto stream = [&](uint32_t type) { return dump.streams.count(type) ? dump.streams[type].second : 0u; };
    if (uint32_t at = stream(3))
    {
      for (uint32_t i = 0; i < dump.u32(at); ++i)
        dump.threadIds.push_back(dump.u32(at + 4 + 48 * i));
    }
    if (uint32_t at = stream(6))
    {
      dump.exceptionThread = dump.u32(at);
      dump.exceptionCode = dump.u32(at + 8);
    }
    if (uint32_t at = stream(4))
    {
      for (uint32_t i = 0; i < dump.u32(at); ++i)
      {
        const uint32_t name = dump.u32(at + 4 + 108 * i + 20);
        const uint32_t length = dump.u32(name);
        dump.modules.push_back(
          QString::fromUtf16(reinterpret_cast<const char16_t*>(dump.bytes.constData() + name + 4), length / 2));
      }
    }
    if (uint32_t at = stream(5))
    {
      for (uint32_t i = 0; i < dump.u32(at); ++i)
      {
        const uint32_t entry = at + 4 + 16 * i;
        dump.memory.emplace_back(dump.u64(entry), dump.u32(entry + 8), dump.u32(entry + 12));
      }
    }
    if (dump.streams.count(0x47670009))
      dump.maps =
        dump.bytes.mid(static_cast<int>(stream(0x47670009)), static_cast<int>(dump.streams[0x47670009].first));
    if (uint32_t at = stream(CH::detail::AnnotationStreamType))
    {
      uint32_t pos = at + 4;
      for (uint32_t i = 0; i < dump.u32(at); ++i)
      {
        const uint32_t keyLength = dump.u32(pos);
        const QByteArray key = dump.bytes.mid(static_cast<int>(pos + 4), static_cast<int>(keyLength));
        pos += 4 + keyLength;
        const uint32_t valueLength = dump.u32(pos);
        dump.annotations[key] = dump.bytes.mid(static_cast<int>(pos + 4), static_cast<int>(valueLength));
        pos += 4 + valueLength;
      }
    }
    dump.valid = true;
    return dump;
  }

  // The text of a ring buffer area: the bytes in the order written.
  QByteArray ringText(const QByteArray& area)
  {
    if (area.size() < 16)
      return {};
    uint64_t count = 0;
    std::memcpy(&count, area.constData(), 8);
    const qsizetype capacity = area.size() - 8;
    const QByteArray data = area.mid(8);
    if (count <= static_cast<uint64_t>(capacity))
      return data.left(static_cast<int>(count));
    const int start = static_cast<int>(count % static_cast<uint64_t>(capacity));
    return data.mid(start) + data.left(start);
  }

  QString programBeside(const char* name)
  {
    return QFileInfo(QFile::symLinkTarget("/proc/self/exe")).absolutePath() + '/' + name;
  }

  struct ChildResult
  {
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
    QByteArray out;
    QByteArray err;
  };

  ChildResult runChild(const QByteArray& mode, const QString& database, const QString& url = {})
  {
    QProcess process;
    QStringList arguments{QString::fromLatin1(mode), database};
    if (!url.isEmpty())
      arguments << url;
    // Under a sanitizer the child's own crash handling is what is tested, so
    // the sanitizer leaves the crash signals to it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString sanitizer = environment.value("ASAN_OPTIONS");
    sanitizer += ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
    environment.insert("ASAN_OPTIONS", sanitizer);
    environment.insert("TSAN_OPTIONS", environment.value("TSAN_OPTIONS") + sanitizer);
    process.setProcessEnvironment(environment);
    process.start(programBeside("TorvikCrashChild"), arguments);
    ChildResult result;
    if (!process.waitForFinished(120000))
    {
      process.kill();
      process.waitForFinished();
      return result;
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    result.exited = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    // QProcess gives a crash as CrashExit with the signal as exit code.
    result.signal = result.exited ? 0 : process.exitCode();
    return result;
  }

  QStringList reportsIn(const QString& database, const char* folder)
  {
    QStringList paths;
    for (const QFileInfo& info : QDir(database + '/' + folder).entryInfoList({"*.dmp"}, QDir::Files))
      paths << info.filePath();
    return paths;
  }

  // Waits until the handler has finished with the reports of an ended child:
  // its work is done when no lock is left and the report was moved.
  bool waitForReports(const QString& database, int count)
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until)
    {
      const int done = reportsIn(database, "pending").size() + reportsIn(database, "completed").size();
      if (done >= count && QDir(database + "/new").entryList(QDir::Files).isEmpty())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::vector<Trace::Message> captureDuring(const std::function<void()>& action)
  {
    // Straight to the filters, not into the start-up queue.
    Trace::initialize(Trace::ReplayQueuedMessages);
    std::mutex mutex;
    std::vector<Trace::Message> messages;
    auto filter = Trace::addFilter(
      [&](Trace::Message& message) {
        std::lock_guard lock(mutex);
        messages.push_back(message);
        return false;
      },
      1.0f);
    action();
    Trace::removeFilter(filter);
    return messages;
  }

  bool containsText(const std::vector<Trace::Message>& messages, const char* text)
  {
    for (const Trace::Message& message : messages)
    {
      if (message.text.contains(QLatin1String(text)))
        return true;
    }
    return false;
  }

  QByteArray annotationValue(const QByteArray& key)
  {
    const CH::detail::AnnotationDictionary* dictionary = CH::detail::dictionary(false);
    if (!dictionary)
      return {};
    for (const auto& entry : dictionary->entries)
    {
      if (entry.key[0] && key == QByteArray(entry.key, static_cast<int>(strnlen(entry.key, 256))))
        return QByteArray(entry.value, static_cast<int>(strnlen(entry.value, 256)));
    }
    return {};
  }

  int usedAnnotations()
  {
    int used = 0;
    for (const auto& entry : CH::detail::dictionary(true)->entries)
      used += entry.key[0] != 0;
    return used;
  }

  void clearAnnotations() { std::memset(CH::detail::dictionary(true), 0, sizeof(CH::detail::AnnotationDictionary)); }
}

// --- Annotations

TEST(CrashAnnotations, ReplaceCutAndLimit)
{
  clearAnnotations();
  CH::setAnnotation("k", "one");
  CH::setAnnotation("k", "two");
  EXPECT_EQ(annotationValue("k"), "two");
  EXPECT_EQ(usedAnnotations(), 1);

  CH::setAnnotation("empty", "");
  EXPECT_EQ(usedAnnotations(), 2) << "an empty value is kept";
  CH::setAnnotation("", "ignored");
  EXPECT_EQ(usedAnnotations(), 2);

  const QByteArray longKey(300, 'x');
  CH::setAnnotation(longKey, QByteArray(300, 'v'));
  EXPECT_EQ(annotationValue(longKey.left(255)), QByteArray(255, 'v'));
  // A key of 256 bytes or more never matches what was stored of it.
  CH::setAnnotation(longKey, "again");
  EXPECT_EQ(usedAnnotations(), 4);
  CH::removeAnnotation(longKey);
  EXPECT_EQ(usedAnnotations(), 4);

  clearAnnotations();
  for (int i = 0; i < 64; ++i)
    CH::setAnnotation("key" + QByteArray::number(i), "v");
  CH::setAnnotation("key64", "dropped");
  EXPECT_EQ(usedAnnotations(), 64);
  EXPECT_EQ(annotationValue("key64"), "");
  CH::removeAnnotation("key3");
  EXPECT_EQ(usedAnnotations(), 63);
  CH::setAnnotation("key64", "now");
  EXPECT_EQ(annotationValue("key64"), "now");
  clearAnnotations();
}

// --- The log ring and attachments

TEST(CrashRingBuffer, CountAndWrapAround)
{
  CH::AttachmentRingBuffer ring(131072);
  EXPECT_EQ(ring.bufferSize(), 131072u);
  EXPECT_EQ(ring.maxDataSize(), 131064u);
  QByteArray written;
  for (int i = 0; written.size() < 200000; ++i)
  {
    const QByteArray line = "line " + QByteArray::number(i) + " of the log\n";
    ring.write(line.constData(), static_cast<size_t>(line.size()));
    written += line;
  }
  const QByteArray area(ring.data(), static_cast<int>(ring.bufferSize()));
  uint64_t count = 0;
  std::memcpy(&count, area.constData(), 8);
  EXPECT_EQ(count, static_cast<uint64_t>(written.size()));
  EXPECT_EQ(ringText(area), written.right(131064));
  // The oldest byte still present is at 8 + (count mod C).
  EXPECT_EQ(area[8 + static_cast<int>(count % 131064)], written[written.size() - 131064]);

  // A write longer than the data area leaves its last C bytes.
  CH::AttachmentRingBuffer small(64);
  QByteArray big;
  for (int i = 0; i < 100; ++i)
    big += char('a' + i % 26);
  small.write("abc", 3);
  small.write(big.constData(), static_cast<size_t>(big.size()));
  EXPECT_EQ(ringText(QByteArray(small.data(), 64)), big.right(56));
}

TEST(CrashRingBuffer, ConcurrentWritersKeepEveryLine)
{
  CH::AttachmentRingBuffer ring(1 << 20);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
  {
    writers.emplace_back([&ring, t] {
      for (int i = 0; i < 2000; ++i)
      {
        const QByteArray line = "w" + QByteArray::number(t) + "-" + QByteArray::number(i) + "\n";
        ring.write(line.constData(), static_cast<size_t>(line.size()));
      }
    });
  }
  for (auto& writer : writers)
    writer.join();
  const QList<QByteArray> lines = ringText(QByteArray(ring.data(), 1 << 20)).split('\n');
  EXPECT_EQ(lines.size(), 8001);
  EXPECT_TRUE(lines.contains("w3-1999"));
}

TEST(CrashHandlerFilter, WritesDatedLinesAndCutsLongOnes)
{
  CH::setAttachmentMaxSize(131072);
  auto filter = std::make_shared<Trace::CrashHandlerFilter>();
  const QByteArray address = annotationValue("attachment-addr:Application log");
  ASSERT_FALSE(address.isEmpty());
  EXPECT_EQ(annotationValue("attachment-flags:Application log"), "2");
  char* area = reinterpret_cast<char*>(address.toULongLong(nullptr, 16));

  Trace::Message message;
  message.severity = Trace::WARNING;
  message.module = "Mod";
  message.text = "hello ring";
  EXPECT_FALSE(filter->trace(message));
  Trace::Message plain;
  plain.text = QString(10000, 'z');
  filter->trace(plain);

  const QByteArray text = ringText(QByteArray(area, 131072));
  const QList<QByteArray> lines = text.split('\n');
  ASSERT_GE(lines.size(), 2);
  EXPECT_TRUE(lines[0].endsWith("] Mod> [WARNING] hello ring")) << lines[0].constData();
  EXPECT_EQ(lines[0][0], '[');
  EXPECT_EQ(lines[0].indexOf(']'), 24) << "[yyyy-MM-dd hh:mm:ss.zzz]";
  // 8192 is the limit: the stored line is its first 8191 bytes, without a line feed.
  EXPECT_EQ(text.size() - lines[0].size() - 1, 8191);
  filter.reset();
  EXPECT_TRUE(annotationValue("attachment-addr:Application log").isEmpty() == false)
    << "removing an attachment keeps its annotations";
}

TEST(CrashAttachments, FilesDataAndRanges)
{
  QTemporaryDir dir;
  QByteArray content;
  for (int i = 0; i < 200000; ++i)
    content += char('A' + i % 23);
  const QString path = dir.filePath("big.txt");
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
  }
  auto attached = [](const QByteArray& name) {
    const uint64_t address = annotationValue("attachment-addr:" + name).toULongLong(nullptr, 16);
    for (const auto& slot : CH::detail::rangeBag(true)->rangeSlots)
    {
      if (slot.address == address && address)
        return QByteArray(reinterpret_cast<const char*>(address), static_cast<int>(slot.size));
    }
    return QByteArray();
  };
  ASSERT_TRUE(CH::setAttachmentFile("end", path, CH::KeepEnd));
  EXPECT_EQ(attached("end"), content.right(131072));
  EXPECT_EQ(annotationValue("attachment-flags:end"), "1");
  EXPECT_EQ(annotationValue("attachment-filename:end"), QFileInfo(path).absoluteFilePath().toUtf8());
  ASSERT_TRUE(CH::setAttachmentFile("start", path, {}));
  EXPECT_EQ(attached("start"), content.left(131072));

  const auto failed = captureDuring([&] { EXPECT_FALSE(CH::setAttachmentFile("missing", dir.filePath("no"), {})); });
  EXPECT_TRUE(containsText(failed, "CrashHandler::setAttachmentFile # Failed to open"));

  // Size 0: no "attachment-addr:" annotation and no range.
  char area[8];
  CH::setAttachmentPtr("zero", area, 0, {});
  EXPECT_TRUE(annotationValue("attachment-addr:zero").isEmpty());
  CH::removeAttachment("zero");

  // Filling the bag: the 65th range is refused with the kit's error.
  std::vector<char> block(100);
  std::vector<QByteArray> names;
  int used = 0;
  for (const auto& slot : CH::detail::rangeBag(true)->rangeSlots)
    used += slot.address != 0 || slot.size != 0;
  for (int i = used; i < 64; ++i)
  {
    names.push_back("fill" + QByteArray::number(i));
    CH::setAttachmentPtr(names.back(), block.data() + i % 100, 1, {});
  }
  const auto full = captureDuring([&] { CH::setAttachmentPtr("one-too-many", block.data(), 2, {}); });
  EXPECT_TRUE(containsText(full, "no space available to insert range"));
  for (const Trace::Message& message : full)
  {
    if (message.text.contains("no space"))
    {
      EXPECT_EQ(message.module, "Crashpad");
    }
  }
  const auto missing = captureDuring([&] { CH::removeAttachment("one-too-many"); });
  EXPECT_TRUE(containsText(missing, "did not find range to remove"));
  for (const QByteArray& name : names)
    CH::removeAttachment(name);
  CH::removeAttachment("end");
  CH::removeAttachment("start");
}

TEST(CrashHandler, KitLogBridgeAndMakeDumpBeforeInit)
{
  const auto messages = captureDuring([] { CH::detail::kitLog(1, "/src/kit/util/file_io.cc", 12, "  disk slow \n"); });
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().severity, Trace::WARNING);
  EXPECT_EQ(messages.front().module, "Crashpad");
  EXPECT_EQ(messages.front().text, "file_io.cc:12 # disk slow");
  EXPECT_TRUE(CH::makeDump(false).isEmpty());
}

// The default report database lies in the platform layer's local
// application data folder, which the environment overrides, never under the
// home folder; without that folder it falls back to the temporary folder.
TEST(CrashHandler, DefaultMinidumpPathFollowsTheFolderMap)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString home = dir.filePath("home");
  const QString temp = dir.filePath("temp");
  ASSERT_TRUE(QDir().mkpath(home));
  ASSERT_TRUE(QDir().mkpath(temp));
  QFile blocker(dir.filePath("a-file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  struct Row
  {
    const char* name;
    QString localAppData;
    QString expected;
  };
  const Row rows[] = {
    {"overridden local application data", dir.filePath("local"), dir.filePath("local") + "/Vornell/CrashDumps"},
    {"local application data cannot be made", dir.filePath("a-file/local"), temp + "/CrashDumps"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    CfgTest::ScopedEnv env(
      {{"ZORV_LOCAL_APP_DATA_DIR", row.localAppData}, {"HOME", home}, {"XDG_DATA_HOME", QString()}, {"TMPDIR", temp}});
    EXPECT_EQ(CH::defaultMinidumpPath(), row.expected);
    EXPECT_TRUE(QFileInfo(QFileInfo(row.expected).absolutePath()).isDir());
    EXPECT_EQ(QDir(home).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
  }
}

TEST(CrashHandler, HandlerIsFoundOnlyInTheInstallation)
{
  QTemporaryDir dir;
  const QString cwd = QDir::currentPath();
  // A program of that name in the working folder is never taken.
  QFile planted(dir.filePath("zorv-crash-handler"));
  ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
  planted.write("#!/bin/sh\n");
  planted.close();
  planted.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QDir::setCurrent(dir.path());
  const QString found = CH::handlerExecutablePath();
  QDir::setCurrent(cwd);
  EXPECT_NE(found, QFileInfo(planted).absoluteFilePath());
  EXPECT_EQ(found, QFileInfo(programBeside("zorv-crash-handler")).absoluteFilePath());
}

// --- The report database

namespace
{
  QString addReport(const QString& database, const char* folder, qint64 created, bool uploaded)
  {
    char uuid[40];
    CH::detail::makeUuid(uuid);
    const QString base = database + '/' + folder + '/' + uuid;
    QFile dump(base + ".dmp");
    dump.open(QIODevice::WriteOnly);
    dump.write("MDMP");
    dump.close();
    QFile meta(base + ".meta");
    meta.open(QIODevice::WriteOnly);
    meta.write("creation_time=" + QByteArray::number(created) + "\nuploaded=" + (uploaded ? "1" : "0") + "\n");
    meta.close();
    return QString::fromLatin1(uuid);
  }
}

TEST(CrashReportDatabase, FoldersAreOwnerOnly)
{
  QTemporaryDir dir;
  auto db = CrashReportDatabase::open(dir.filePath("db"));
  ASSERT_TRUE(db);
  for (const char* folder : {"", "/new", "/pending", "/completed", "/attachments"})
  {
    struct stat info{};
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("db") + folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_EQ(db->clientId().size(), 36);
  EXPECT_FALSE(db->uploadsEnabled());
  EXPECT_EQ(db->setUploadsEnabled(true), CrashReportDatabase::NoError);
  EXPECT_TRUE(CrashReportDatabase::open(dir.filePath("db"))->uploadsEnabled());
}

TEST(CrashReportDatabase, EveryStatusCode)
{
  QTemporaryDir dir;
  const QString path = dir.filePath("db");
  auto db = CrashReportDatabase::open(path);
  ASSERT_TRUE(db);
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  const QString fresh = addReport(path, "completed", now - 100, false);
  const QString sent = addReport(path, "completed", now - 100, true);
  const QString busy = addReport(path, "completed", now - 100, false);
  ASSERT_TRUE(db->lockReport("completed", busy));

  // Uploads off: nothing may be asked for.
  EXPECT_EQ(db->requestUpload(fresh), CrashReportDatabase::CannotRequestUpload);
  db->setUploadsEnabled(true);
  EXPECT_EQ(db->requestUpload(fresh), CrashReportDatabase::NoError);
  QList<CrashReportDatabase::Report> pending;
  EXPECT_EQ(db->pendingReports(pending), CrashReportDatabase::NoError);
  ASSERT_EQ(pending.size(), 1);
  EXPECT_EQ(pending[0].uuid, fresh);
  EXPECT_EQ(pending[0].creationTime, now - 100);
  EXPECT_EQ(db->requestUpload("00000000-0000-4000-8000-000000000000"), CrashReportDatabase::ReportNotFound);
  EXPECT_EQ(db->requestUpload("../../etc/passwd"), CrashReportDatabase::ReportNotFound);
  EXPECT_EQ(db->requestUpload(sent), CrashReportDatabase::CannotRequestUpload);
  EXPECT_EQ(db->requestUpload(busy), CrashReportDatabase::BusyError);
  db->unlockReport("completed", busy);

  // The pending folder made unreadable (a file in its place): file system error.
  QDir(path + "/pending").removeRecursively();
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
  EXPECT_EQ(db->requestUpload(busy), CrashReportDatabase::DatabaseError);
  EXPECT_EQ(db->setUploadsEnabled(true), CrashReportDatabase::DatabaseError);

  // Each status has its text; 4 only at DEBUG, 0 nothing.
  const std::pair<int, const char*> texts[] = {
    {1, "ctx: Report not found"}, {2, "ctx: File system error"},    {3, "ctx: DB error"},
    {4, "ctx: The DB is locked"}, {5, "ctx: Can't request upload"},
  };
  for (const auto& [status, text] : texts)
  {
    const auto messages = captureDuring([&] { CH::detail::logStatus(status, "ctx"); });
    ASSERT_EQ(messages.size(), 1u) << status;
    EXPECT_EQ(messages[0].text, text);
    EXPECT_EQ(messages[0].severity, status == 4 ? Trace::DEBUG : Trace::ERROR);
  }
  EXPECT_TRUE(captureDuring([] { CH::detail::logStatus(0, "ctx"); }).empty());
}

TEST(CrashReportDatabase, OlderReportUploadRule)
{
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  struct Case
  {
    const char* name;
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
    QTemporaryDir dir;
    auto db = CrashReportDatabase::open(dir.filePath("db"));
    db->setUploadsEnabled(true);
    // An older report is never the one taken.
    addReport(db->path(), "completed", now - c.age - 86400, false);
    const QString newest = addReport(db->path(), "completed", now - c.age, c.uploaded);
    QList<CrashReportDatabase::Report> completed;
    db->completedReports(completed);
    CH::detail::uploadOlderReport(*db, completed, now);
    QList<CrashReportDatabase::Report> pending;
    db->pendingReports(pending);
    EXPECT_EQ(pending.size(), c.requested ? 1 : 0) << c.name;
    if (c.requested && !pending.isEmpty())
    {
      EXPECT_EQ(pending[0].uuid, newest) << c.name;
    }
  }
}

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
  lock.open(QIODevice::ReadWrite);
  lock.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
  lock.close();
  EXPECT_EQ(db->cleanDatabase(1800), 1);
  QList<CrashReportDatabase::Report> pending;
  db->pendingReports(pending);
  ASSERT_EQ(pending.size(), 1);
  EXPECT_EQ(pending[0].uuid, live);
}

// --- Whole crashes of a child program

class CrashReport : public ::testing::Test
{
protected:
  void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
  QString database() const { return m_dir.filePath("CrashDumps"); }

  // The one report a crash left, parsed; checks what every report carries.
  Dump onlyReport()
  {
    EXPECT_TRUE(waitForReports(database(), 1));
    // Without an upload address every report is complete at once.
    EXPECT_TRUE(reportsIn(database(), "pending").isEmpty());
    QStringList reports = reportsIn(database(), "completed");
    EXPECT_EQ(reports.size(), 1);
    if (reports.isEmpty())
      return Dump();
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
    for (const QString& module : dump.modules)
      childModule = childModule || module.endsWith("/TorvikCrashChild");
    EXPECT_TRUE(childModule);
    EXPECT_TRUE(dump.maps.contains("TorvikCrashChild"));
    // The log ring, found through its annotation in the dump's memory.
    const uint64_t ring = dump.annotations.value("attachment-addr:Application log").toULongLong(nullptr, 16);
    const QByteArray log = ringText(dump.memoryAt(ring, 131072));
    // Only what was logged once `init` had installed the ring's filter.
    EXPECT_FALSE(log.contains("marker-123"));
    EXPECT_TRUE(log.contains("CrashChild # before the end marker-456"));
    const uint64_t config = dump.annotations.value("attachment-addr:config.txt").toULongLong(nullptr, 16);
    EXPECT_EQ(dump.memoryAt(config, 33), "screen configuration of the child");
    return dump;
  }

  QTemporaryDir m_dir;
  QString m_reportPath;
};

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
    QDir(database()).removeRecursively();
    const ChildResult child = runChild(mode, database());
    EXPECT_FALSE(child.exited) << child.err.constData();
    EXPECT_EQ(child.signal, signo);
    const Dump dump = onlyReport();
    EXPECT_EQ(dump.exceptionCode, static_cast<uint32_t>(signo));
    EXPECT_GE(dump.threadIds.size(), 2u) << "the handler reads every thread";
    if (std::strcmp(mode, "fatal") == 0)
    {
      const uint64_t ring = dump.annotations.value("attachment-addr:Application log").toULongLong(nullptr, 16);
      EXPECT_TRUE(ringText(dump.memoryAt(ring, 131072)).contains("[FATAL] CrashChild # giving up marker-789"));
    }
    // The handler copied the attachments beside the report.
    const QString uuid = QFileInfo(m_reportPath).completeBaseName();
    QFile config(database() + "/attachments/" + uuid + "/config.txt");
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    EXPECT_EQ(config.readAll(), "screen configuration of the child");
  }
}

TEST_F(CrashReport, RefusedTracingLeavesTheCrashingThreadsReport)
{
  const ChildResult child = runChild("refused-segv", database());
  EXPECT_EQ(child.signal, SIGSEGV) << child.err.constData();
  const Dump dump = onlyReport();
  EXPECT_EQ(dump.exceptionCode, static_cast<uint32_t>(SIGSEGV));
  EXPECT_EQ(dump.threadIds.size(), 1u) << "the crashing thread wrote its own report";
}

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
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(100));
  EXPECT_TRUE(reportsIn(database(), "completed").isEmpty());
}

TEST_F(CrashReport, InitTwiceLogsAndChangesNothing)
{
  const ChildResult child = runChild("twice", database());
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.out.trimmed().split('\n').last(), "reinit-logged");
}

TEST_F(CrashReport, MakeDumpReturnsAPathAndGoesOn)
{
  const ChildResult child = runChild("dump", database());
  ASSERT_TRUE(child.exited) << child.err.constData();
  EXPECT_EQ(child.exitCode, 0);
  const QString path = QString::fromLocal8Bit(child.out.trimmed().split('\n').last());
  ASSERT_TRUE(QFileInfo(path).isFile()) << child.out.constData();
  EXPECT_TRUE(path.startsWith(database() + "/completed/"));
  const Dump dump = readDump(path);
  ASSERT_TRUE(dump.valid);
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
    Receiver()
    {
      m_thread = std::thread([this] { serve(); });
    }
    ~Receiver()
    {
      m_stop = true;
      m_thread.join();
    }
    QString url() const { return QString("http://127.0.0.1:%1/submit").arg(m_listener.port()); }
    QByteArray request()
    {
      std::lock_guard lock(m_mutex);
      return m_request;
    }

  private:
    void serve()
    {
      while (!m_stop)
      {
        pollfd waiting{m_listener.descriptor(), POLLIN, 0};
        if (::poll(&waiting, 1, 100) != 1)
          continue;
        const int client = ::accept4(m_listener.descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
        QByteArray received;
        char buffer[65536];
        while (true)
        {
          const int headerEnd = received.indexOf("\r\n\r\n");
          if (headerEnd >= 0)
          {
            const int at = received.toLower().indexOf("content-length:");
            const int length = received.mid(at + 15, received.indexOf("\r\n", at) - at - 15).trimmed().toInt();
            if (received.size() >= headerEnd + 4 + length)
              break;
          }
          const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
          if (n <= 0)
            break;
          received.append(buffer, static_cast<int>(n));
        }
        const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nreport-42";
        ::send(client, answer.constData(), static_cast<size_t>(answer.size()), MSG_NOSIGNAL);
        ::close(client);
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

  QByteArray formField(const QByteArray& body, const QByteArray& name)
  {
    const int at = body.indexOf("name=\"" + name + "\"");
    if (at < 0)
      return {};
    const int start = body.indexOf("\r\n\r\n", at) + 4;
    return body.mid(start, body.indexOf("\r\n--", start) - start);
  }
}

TEST_F(CrashReport, UploadReachesTheCollector)
{
  Receiver receiver;
  const ChildResult child = runChild("dump-upload", database(), receiver.url());
  ASSERT_TRUE(child.exited) << child.err.constData();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (receiver.request().isEmpty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
  const auto recorded = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  QList<CrashReportDatabase::Report> completed;
  while (std::chrono::steady_clock::now() < recorded)
  {
    db->completedReports(completed);
    if (!completed.isEmpty() && completed[0].uploaded)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(completed.size(), 1);
  EXPECT_TRUE(completed[0].uploaded);
  EXPECT_EQ(completed[0].remoteId, "report-42");
}

TEST(CrashUpload, PlainHttpOnlyToLoopback)
{
  QTemporaryDir dir;
  const QString dump = dir.filePath("x.dmp");
  QFile file(dump);
  file.open(QIODevice::WriteOnly);
  file.write("MDMP");
  file.close();
  QString error;
  EXPECT_FALSE(CH::detail::uploadReport("http://192.0.2.1/submit", {}, dump, {}, nullptr, &error));
  EXPECT_TRUE(error.contains("loopback")) << error.toStdString();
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
      X509_gmtime_adj(X509_getm_notBefore(cert), 0);
      X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
      X509_set_pubkey(cert, key);
      X509_NAME* name = X509_get_subject_name(cert);
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                                 0);
      X509_set_issuer_name(cert, name);
      X509_sign(cert, key, EVP_sha256());
      m_ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(m_ctx, cert);
      SSL_CTX_use_PrivateKey(m_ctx, key);
      X509_free(cert);
      EVP_PKEY_free(key);

      m_thread = std::thread([this] {
        pollfd waiting{m_listener.descriptor(), POLLIN, 0};
        if (::poll(&waiting, 1, 30000) != 1)
          return;
        const int client = ::accept4(m_listener.descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, client);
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
      m_thread.join();
      SSL_CTX_free(m_ctx);
    }
    QString url() const { return QString("https://127.0.0.1:%1/submit").arg(m_listener.port()); }
    int requests() const { return m_requests; }

  private:
    // First, so that a failed listen leaves nothing else made.
    TestSupport::LoopbackListener m_listener{0, 4};
    SSL_CTX* m_ctx = nullptr;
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
  EXPECT_TRUE(error.contains("certificate")) << error.toStdString();
  EXPECT_EQ(server.requests(), 0) << "nothing of the report was sent";
}

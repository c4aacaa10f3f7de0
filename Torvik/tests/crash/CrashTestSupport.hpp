// CrashTestSupport.hpp - what the crash report tests share: reading a
// minidump back, running the crashing child program, the report folders,
// captured log lines and the annotation dictionary.
#pragma once

#include "support/CfgTestSupport.hpp"
#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTemporaryDir>
#include <TestSupport/LoopbackListener.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Torvik/crash/AttachmentRingBuffer.hpp>
#include <Torvik/crash/CrashHandler.hpp>
#include <Torvik/crash/CrashHandlerFilter.hpp>
#include <Torvik/crash/CrashHandlerPrivate.hpp>
#include <Torvik/crash/CrashReportDatabase.hpp>
#include <Torvik/log/LambdaFilter.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/log/TraceMessage.hpp>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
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
#include <thread>
#include <unistd.h>

namespace CrashTest
{
  using namespace Torvik;
  namespace CH = Torvik::CrashHandler;

  // --- A reader of the minidump format of our own, independent of the writer.

  struct Dump
  {
    // Set only at the end of readDump; a file that cannot be opened or lacks the magic bytes
    // leaves it false.
    bool valid = false;
    // An rva is an offset from the start of the file, so it can be used directly as an index into
    // `bytes`.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> streams; // type -> (size, rva)
    std::vector<uint32_t> threadIds;
    uint32_t exceptionThread = 0;
    uint32_t exceptionCode = 0;
    std::vector<QString> modules;
    std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> memory; // start, size, rva
    QByteArray maps;
    QMap<QByteArray, QByteArray> annotations;
    QByteArray bytes;

    // Reads in the byte order of the host. An offset past the end gives 0, so a count missing from
    // a truncated dump reads as an empty list. memcpy is used because offsets need not be aligned.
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
    // Translates an address of the dumped process into bytes of the file. The request must lie
    // wholly inside one range; neighbouring ranges are not joined, and no match gives an empty
    // result.
    QByteArray memoryAt(uint64_t address, uint32_t length) const
    {
      for (const auto& [start, size, rva] : memory)
      {
        // With a range starting at 0x1000, size 0x200 and rva 5000, a request for 16 bytes at
        // 0x1100 ends at 0x1110, within 0x1200, and reads from offset 5000 + 256 = 5256.
        if (address >= start && address + length <= start + size)
          return bytes.mid(static_cast<int>(rva + (address - start)), static_cast<int>(length));
      }
      return {};
    }
  };

  // Works in two steps: the directory is first read into `streams`, then each known stream is
  // decoded from its offset. Streams that are absent leave their fields at the defaults, and the
  // dump still counts as valid.
  inline Dump readDump(const QString& path)
  {
    Dump dump;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      return dump;
    dump.bytes = file.readAll();
    if (!dump.bytes.startsWith("MDMP"))
      return dump;
    // The header holds the number of streams at offset 8 and the offset of the directory at 12.
    // Each directory entry is 12 bytes: type, size, rva.
    const uint32_t count = dump.u32(8);
    const uint32_t directory = dump.u32(12);
    for (uint32_t i = 0; i < count; ++i)
      dump.streams[dump.u32(directory + 12 * i)] = {dump.u32(directory + 12 * i + 4), dump.u32(directory + 12 * i + 8)};
    // 0 can stand for an absent stream because the header occupies that offset, so the result
    // serves as both test and position.
    auto stream = [&](uint32_t type) { return dump.streams.count(type) ? dump.streams[type].second : 0u; };
    if (uint32_t at = stream(3))
    {
      // After the 4-byte count come records of 48 bytes that begin with the thread id; the third
      // id is at 4 + 48 * 2 = 100 from the start of the stream.
      for (uint32_t i = 0; i < dump.u32(at); ++i)
        dump.threadIds.push_back(dump.u32(at + 4 + 48 * i));
    }
    if (uint32_t at = stream(6))
    {
      dump.exceptionThread = dump.u32(at);
      // The thread id is followed by 4 bytes of padding, so the exception record, which begins
      // with its code, starts at 8.
      dump.exceptionCode = dump.u32(at + 8);
    }
    if (uint32_t at = stream(4))
    {
      for (uint32_t i = 0; i < dump.u32(at); ++i)
      {
        // Module records are 108 bytes long. The name's rva follows the 8-byte base and three
        // 4-byte fields, hence the 20.
        const uint32_t name = dump.u32(at + 4 + 108 * i + 20);
        // The length counts bytes of UTF-16 text, so it is halved to get characters; the text
        // starts behind the 4-byte length.
        const uint32_t length = dump.u32(name);
        dump.modules.push_back(
          QString::fromUtf16(reinterpret_cast<const char16_t*>(dump.bytes.constData() + name + 4), length / 2));
      }
    }
    if (uint32_t at = stream(5))
    {
      for (uint32_t i = 0; i < dump.u32(at); ++i)
      {
        // Each range takes 16 bytes: an 8-byte start address, then size and rva with 4 bytes each.
        const uint32_t entry = at + 4 + 16 * i;
        dump.memory.emplace_back(dump.u64(entry), dump.u32(entry + 8), dump.u32(entry + 12));
      }
    }
    if (dump.streams.count(0x47670009))
      dump.maps =
        dump.bytes.mid(static_cast<int>(stream(0x47670009)), static_cast<int>(dump.streams[0x47670009].first));
    if (uint32_t at = stream(CH::detail::AnnotationStreamType))
    {
      // Entries have no fixed size and no padding, so the position must be carried along. Key
      // "prod" with value "TorvikCrashChild" takes 4 + 4 + 4 + 16 = 28 bytes, and the next entry
      // starts right behind.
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
  inline QByteArray ringText(const QByteArray& area)
  {
    if (area.size() < 16)
      return {};
    uint64_t count = 0;
    // The first 8 bytes count everything ever written, not the fill level, so the count may exceed
    // the capacity.
    std::memcpy(&count, area.constData(), 8);
    const qsizetype capacity = area.size() - 8;
    const QByteArray data = area.mid(8);
    if (count <= static_cast<uint64_t>(capacity))
      return data.left(static_cast<int>(count));
    // Once the ring has wrapped, the oldest byte is where the next one would be written. With
    // capacity 8 and count 11 that is index 3, so the text is bytes 3 to 7 followed by 0 to 2.
    const int start = static_cast<int>(count % static_cast<uint64_t>(capacity));
    return data.mid(start) + data.left(start);
  }

  // Starts from the running test program, so the child is found whatever the current directory is.
  inline QString programBeside(const char* name)
  {
    return QFileInfo(QFile::symLinkTarget("/proc/self/exe")).absolutePath() + '/' + name;
  }

  // The defaults are also what runChild returns after a timeout: neither exited nor ended by a
  // signal, which no test's expectation matches.
  struct ChildResult
  {
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
    QByteArray out;
    QByteArray err;
  };

  inline ChildResult runChild(const QByteArray& mode, const QString& database, const QString& url = {})
  {
    QProcess process;
    QStringList arguments{QString::fromLatin1(mode), database};
    if (!url.isEmpty())
      arguments << url;
    // Under a sanitizer the child's own crash handling is what is tested, so
    // the sanitizer leaves the crash signals to it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString sanitizer = environment.value("ASAN_OPTIONS");
    // The leading colon separates these options from those already set in the environment, which
    // are kept.
    sanitizer += ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
    environment.insert("ASAN_OPTIONS", sanitizer);
    environment.insert("TSAN_OPTIONS", environment.value("TSAN_OPTIONS") + sanitizer);
    process.setProcessEnvironment(environment);
    process.start(programBeside("TorvikCrashChild"), arguments);
    ChildResult result;
    if (!process.waitForFinished(120000))
    {
      process.kill();
      // The second wait collects the killed child, so that QProcess is not destroyed while it
      // still runs.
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

  inline QStringList reportsIn(const QString& database, const char* folder)
  {
    QStringList paths;
    // Only the dumps count; .meta and .lock files in the same folder are left out. A folder that
    // does not exist gives an empty list.
    for (const QFileInfo& info : QDir(database + '/' + folder).entryInfoList({"*.dmp"}, QDir::Files))
      paths << info.filePath();
    return paths;
  }

  // Waits until the handler has finished with the reports of an ended child:
  // its work is done when no lock is left and the report was moved.
  inline bool waitForReports(const QString& database, int count)
  {
    return TestSupport::waitUntil(
      [&] {
        const int done = reportsIn(database, "pending").size() + reportsIn(database, "completed").size();
        // The total alone is not enough: a file left in `new` means that some report is still
        // being written or moved.
        return done >= count && QDir(database + "/new").entryList(QDir::Files).isEmpty();
      },
      60000);
  }

  inline std::vector<Trace::Message> captureDuring(const std::function<void()>& action)
  {
    // Straight to the filters, not into the start-up queue.
    Trace::initialize(Trace::ReplayQueuedMessages);
    std::mutex mutex;
    std::vector<Trace::Message> messages;
    auto filter = Trace::addFilter(
      [&](Trace::Message& message) {
        // Messages may come from other threads than the one running the action, so the vector is
        // guarded.
        std::lock_guard lock(mutex);
        messages.push_back(message);
        return false;
      },
      1.0f);
    action();
    // The filter refers to the local mutex and vector and must be gone before they are.
    Trace::removeFilter(filter);
    return messages;
  }

  inline bool containsText(const std::vector<Trace::Message>& messages, const char* text)
  {
    for (const Trace::Message& message : messages)
    {
      if (message.text.contains(QLatin1String(text)))
        return true;
    }
    return false;
  }

  // Reads the dictionary in this process, not from a dump. No dictionary, an unknown key and an
  // empty value all give an empty result.
  inline QByteArray annotationValue(const QByteArray& key)
  {
    const CH::detail::AnnotationDictionary* dictionary = CH::detail::dictionary(false);
    if (!dictionary)
      return {};
    for (const auto& entry : dictionary->entries)
    {
      // A key starting with a zero byte marks a free slot. strnlen stops at 256, so a field filled
      // to that length without a terminator is still read correctly.
      if (entry.key[0] && key == QByteArray(entry.key, static_cast<int>(strnlen(entry.key, 256))))
        return QByteArray(entry.value, static_cast<int>(strnlen(entry.value, 256)));
    }
    return {};
  }

  // Asks for the dictionary with true and uses the result without a null check, unlike
  // annotationValue, which passes false and must expect none.
  inline int usedAnnotations()
  {
    int used = 0;
    for (const auto& entry : CH::detail::dictionary(true)->entries)
      used += entry.key[0] != 0;
    return used;
  }

  inline void clearAnnotations()
  {
    // Zeroing everything frees each slot, as its key then begins with a zero byte; usedAnnotations
    // gives 0 afterwards.
    std::memset(CH::detail::dictionary(true), 0, sizeof(CH::detail::AnnotationDictionary));
  }
} // namespace CrashTest

// Torvik/crash/CrashHandlerPrivate.hpp - not API: the crash-report pieces shared by
// the library, the handler program and the tests.
//
// The annotation dictionary and the range bag live in plain memory that the
// handler program reads out of the crashed process; the request and reply
// records travel over the socket between the process and the handler.
#pragma once

#include <Torvik/crash/CrashReportDatabase.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstddef>
#include <cstdint>

#include <sys/types.h>


namespace Torvik::CrashHandler::detail
{
  constexpr int AnnotationCount = 64;
  constexpr size_t AnnotationFieldSize = 256;
  constexpr int RangeCount = 64;

  /// An entry whose key starts with NUL is free.
  struct AnnotationEntry
  {
    char key[AnnotationFieldSize];
    char value[AnnotationFieldSize];
  };
  struct AnnotationDictionary
  {
    AnnotationEntry entries[AnnotationCount];
  };
  static_assert(sizeof(AnnotationDictionary) == 32768);

  /// A slot with address 0 and size 0 is free.
  struct RangeSlot
  {
    uint64_t address;
    uint64_t size;
  };
  struct RangeBag
  {
    RangeSlot rangeSlots[RangeCount];
  };
  static_assert(sizeof(RangeBag) == 1024);

  /// The process-wide dictionary and bag, allocated zero-filled on first use
  /// when `create` is set, else null until then.
  AnnotationDictionary* dictionary(bool create);
  RangeBag* rangeBag(bool create);

  /// Messages of the crash-reporting machinery itself: module "Crashpad",
  /// text "file:line # message".
  void kitLog(int severity, const char* file, int line, const char* text);

  /// The stream of a minidump that holds the annotations: a 32-bit count,
  /// then per entry a 32-bit key length, the key, a 32-bit value length and
  /// the value (all little-endian, no padding).
  constexpr uint32_t AnnotationStreamType = 0x5a4f0001;

  /// The size of the minidump CPU context of x86-64.
  constexpr size_t ContextSize = 1232;

  constexpr uint32_t RequestMagic = 0x5a43524b;
  enum RequestKind : uint32_t
  {
    /// A thread crashed with a signal; the process dies after the reply.
    KindCrash = 1,
    /// A report of the running process (makeDump).
    KindDump = 2,
    /// Look at the pending reports again (an upload was asked for).
    KindRescan = 3,
  };
  enum ReplyStatus : int32_t
  {
    ReplyWritten = 0,
    /// The handler may not read the process (tracing refused).
    ReplyRefused = 1,
    /// The report could not be written (full or unwritable folder).
    ReplyFailed = 2,
  };

  /// Sent with one end of a fresh socket pair for the reply.
  struct Request
  {
    uint32_t magic;
    uint32_t kind;
    int32_t pid;
    int32_t tid;
    int32_t signo;
    int32_t code;
    uint64_t faultAddress;
    uint64_t dictionaryAddress;
    uint64_t bagAddress;
    uint32_t upload;
    uint32_t reserved;
    /// The requesting thread's registers in the minidump context form.
    alignas(16) uint8_t context[ContextSize];
  };

  struct Reply
  {
    uint32_t magic;
    int32_t status;
    /// The written minidump, NUL-terminated.
    char path[4096];
  };

  /// One thread of a dump: its id, its context and its stack pointer.
  struct DumpThread
  {
    uint32_t tid;
    uint64_t stackPointer;
    alignas(16) uint8_t context[ContextSize];
  };

  /// Fixed working memory of the writer, so that a crashing thread can write
  /// a dump without allocating. Allocated once before any crash.
  struct DumpScratch;
  DumpScratch* allocateScratch();
  size_t scratchSize();

  struct DumpInput
  {
    pid_t pid = 0;
    /// An open /proc/<pid>/mem, or -1; used where process_vm_readv is refused.
    int memFd = -1;
    const DumpThread* threads = nullptr;
    int threadCount = 0;
    /// Index in `threads` of the thread that crashed or asked for the dump.
    int requestingThread = 0;
    /// 0 for a dump without crash.
    int signo = 0;
    int code = 0;
    uint64_t faultAddress = 0;
    uint64_t dictionaryAddress = 0;
    uint64_t bagAddress = 0;
    /// Annotations of the whole process (product, version, host) that come
    /// before the dictionary's, already in the stream's entry form.
    const char* processAnnotations = nullptr;
    size_t processAnnotationsLength = 0;
    uint32_t processAnnotationCount = 0;
  };

  /// Appends one annotation in the stream's entry form.
  void appendAnnotationEntry(QByteArray& entries, const QByteArray& key, const QByteArray& value);

  /// Writes a minidump of `input` into `fd` (at offset 0). Allocation-free and
  /// async-signal-safe. False when a write failed (disk full, I/O error).
  bool writeMinidump(int fd, const DumpInput& input, DumpScratch* scratch);

  /// Reads up to `length` bytes of the process's memory at `address`; the
  /// number of bytes read (0 on an unmapped address). Async-signal-safe.
  size_t readProcessMemory(pid_t pid, int memFd, uint64_t address, void* buffer, size_t length);

  /// Converts a signal context (`ucontext_t*`) into the minidump context.
  void contextFromUcontext(const void* ucontext, uint8_t* out);
  /// Converts ptrace registers (`user_regs_struct*`, `user_fpregs_struct*`).
  void contextFromPtrace(const void* regs, const void* fpregs, uint8_t* out);
  /// The stack pointer of a minidump context.
  uint64_t contextStackPointer(const uint8_t* context);

  /// A random report id "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (37 bytes with
  /// its NUL). Async-signal-safe.
  void makeUuid(char* out);

  /// Copies the in-memory attachments of a report (named by the
  /// "attachment-addr:" annotations, sized by the range bag) into
  /// `folder/<name>`, reading them from the process.
  void writeAttachments(const QString& folder, pid_t pid, int memFd, uint64_t dictionaryAddress, uint64_t bagAddress);

  /// Reads the annotation stream of a minidump file; empty when it has none.
  QList<QPair<QByteArray, QByteArray>> readMinidumpAnnotations(const QString& path);

  // The platform layer (CrashHandlerPosix.cpp).

  /// Starts the handler program and installs the signal handlers. The
  /// handler arguments and annotations are passed on its command line.
  /// False when the handler did not start; the signal handlers are installed
  /// anyway, so that crashes still leave the crashing thread's report.
  bool startHandler(const QString& handlerPath, const QString& databasePath, const QString& uploadUrl,
                    const QList<QPair<QByteArray, QByteArray>>& annotations, const QStringList& arguments);
  /// Writes a report of the calling thread's process now; its path or empty.
  QString dumpWithoutCrash(bool upload);
  /// Asks the handler to look at the pending reports again.
  void requestRescan();
  /// The handler program's process id; 0 when none runs.
  pid_t handlerProcessId();

  /// Logs a database status with a context text (nothing for 0).
  void logStatus(int status, const char* context);
  /// Asks for the upload of the newest completed report when it was never
  /// uploaded and is at most 7 days older than `now` (seconds since 1970).
  void uploadOlderReport(CrashReportDatabase& database, const QList<CrashReportDatabase::Report>& completed,
                         qint64 now);

  /// Posts a report to `url` as a multipart form: the fields, the minidump
  /// as "upload_file_minidump" and every file of `attachmentsFolder`. https
  /// with certificate checks; http only to a loopback address. True on an
  /// HTTP 2xx answer, whose body (trimmed) goes to `remoteId`.
  bool uploadReport(const QString& url, const QList<QPair<QByteArray, QByteArray>>& fields, const QString& minidumpPath,
                    const QString& attachmentsFolder, QString* remoteId, QString* error);
}

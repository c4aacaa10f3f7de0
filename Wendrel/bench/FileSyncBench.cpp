// File sync on 127.0.0.1: one 1 GiB file copied between two transfer
// handlers (MB/s and the process's peak resident memory) beside socat
// copying the same file over TCP and md5sum hashing it; and a scan of
// 100,000 files with an empty digest cache (cold) and a filled one (warm)
// beside `find -type f -exec md5sum {} +`.
//
// The folders live under WENDREL_BENCH_DIR (default: the system's temporary
// folder); the digest cache goes to a temporary user folder.
// WENDREL_BENCH_MIB changes the size of the large file (1024).
#include <Wendrel/AssetBase.hpp>
#include <Wendrel/FileTransferHandler.hpp>
#include <Wendrel/FinalConnection.hpp>
#include <Wendrel/ServerBase.hpp>

#include <Attrix/Node.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/time/Sleep.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace
{
  using Clock = std::chrono::steady_clock;
  // Times a large file transfer and a scan of many small files, each beside command line tools
  // doing comparable work. Test data is created on first use and shared by later benchmarks, while
  // target folders are new for each iteration. In the transfer, a Server and a client Handler run
  // in this process; the client's callback sets atomics that the benchmark thread polls. Every
  // benchmark takes its own clock readings and reports them by SetIterationTime, so preparation
  // stays out of the results.
  qint64 bigSize()
  {
    const char* mib = std::getenv("WENDREL_BENCH_MIB");
    // The variable counts MiB and the shift turns it into bytes: 16 becomes 16777216.
    return (mib ? std::atoll(mib) : 1024) << 20;
  }

  QString benchFolder()
  {
    const char* dir = std::getenv("WENDREL_BENCH_DIR");
    return dir ? QString::fromLocal8Bit(dir) : QDir::tempPath();
  }

  /// The user folder for the digest cache, set once before any use.
  void setUpProcess()
  {
    // Static, so the folder lasts until the process ends and is shared by all benchmarks. The
    // cache filled by one scan is therefore there for the next.
    static QTemporaryDir folder(benchFolder() + "/wendrel-bench-user-XXXXXX");
    // The initialiser of a static runs once, so later calls change nothing. The environment has to
    // be set before the first AssetBase looks for its user folder.
    static const bool done = [] {
      ::setenv("ZORV_USER_DATA_DIR", folder.path().toLocal8Bit().constData(), 1);
      ::setenv("XDG_CONFIG_HOME", folder.path().toLocal8Bit().constData(), 1);
      Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
      // Held for the whole process: the shared scheduler lives while
      // someone holds it.
      static std::shared_ptr<Torvik::BGThread> scheduler = Torvik::BGThread::instance();
      // Starts two threads only if nobody has started the scheduler yet.
      if (scheduler->threads() == 0)
        scheduler->run(2);
      return true;
    }();
    (void)done;
  }

  bool run(const QString& program, const QStringList& arguments)
  {
    QProcess process;
    process.start(program, arguments);
    // Waits without a time limit. A program that cannot be started counts as a failure, as does a
    // nonzero exit code.
    return process.waitForFinished(-1) && process.exitCode() == 0;
  }

  /// Resets the peak resident size of this process; returns false when the
  /// kernel does not offer it.
  bool resetPeakRss()
  {
    // On Linux, writing 5 here sets the peak back to the present resident size, so memory used
    // during setup does not hide the peak of the transfer.
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return bool(out);
  }

  // Walks through the status file word by word until the VmHWM label, whose value follows in KiB:
  // 204800 gives 200. Without the file or the label the result is 0.
  double peakRssMiB()
  {
    std::ifstream in("/proc/self/status");
    std::string word;
    while (in >> word)
      if (word == "VmHWM:")
      {
        double kib = 0;
        in >> kib;
        return kib / 1024.0;
      }
    return 0;
  }

  /// The 1 GiB source file, made once by dd so this process never holds it.
  QString bigFile()
  {
    // Declared before the path, because the lambda below uses it.
    static QTemporaryDir folder(benchFolder() + "/wendrel-bench-src-XXXXXX");
    static const QString path = [] {
      const QString file = folder.path() + "/big.bin";
      // dd counts in blocks of 1 MiB, so the size is shifted back from bytes to MiB.
      run("/bin/dd",
          {"if=/dev/urandom", "of=" + file, "bs=1M", "count=" + QString::number(bigSize() >> 20), "status=none"});
      return file;
    }();
    return path;
  }

  // Plays both ends of the transfer: the server creates it around an accepted socket, the client
  // with a null socket that connects later. On the client, get starts the request and
  // downloadFinished reports the end.
  class Handler : public Wendrel::FileTransferHandler
  {
  public:
    Handler(Torvik::TCPSocket* socket, bool accepted, Wendrel::AssetBase& base)
      : Wendrel::FileTransferHandler(socket, accepted, base)
    {
    }
    ~Handler() override
    {
      // The thread has to end here and not in the base class: once this destructor is done, the
      // overrides below and the two atomics no longer exist for it to use.
      stop();
      waitEnd(0);
    }
    void get(const QString& name) { requestFileInfo(name); }
    std::atomic<int> finished{0};
    std::atomic<bool> ok{false};

  protected:
    QString localRoot() const override { return assetBase().root(); }
    void receiveProgress(qint64, const QString&) override {}
    void downloadFinished(const QString&, bool success) override
    {
      // Stored before the counter goes up, so a thread that sees finished change also reads the
      // final result.
      ok = success;
      ++finished;
    }
  };

  // Wraps each accepted socket in a Handler that serves files from one shared AssetBase. It holds
  // that base by reference, so the base must outlive the server.
  class Server : public Wendrel::ServerBase
  {
  public:
    explicit Server(Wendrel::AssetBase& base) : m_base(base) {}
    ~Server() override
    {
      // Runs while createInstance can still be called on this class. The server thread is stopped
      // and awaited first, then the connections are closed and cleaned up, and last the work still
      // queued for nodes is processed.
      stop(true);
      waitEnd(0);
      closeConnections();
      finishReaping();
      Attrix::Node::processQueue();
    }

  protected:
    std::shared_ptr<Wendrel::ConnectionThread> createInstance(Torvik::TCPSocket* socket) override
    {
      return Wendrel::makeConnection<Handler>(socket, true, m_base);
    }

  private:
    Wendrel::AssetBase& m_base;
  };

  void BM_FileSyncOneGiB(benchmark::State& state)
  {
    setUpProcess();
    const QString source = bigFile();
    Wendrel::AssetBase sending(QFileInfo(source).absolutePath());
    // Finishes the first scan of the source before the clock starts, so it does not compete with
    // the transfer.
    sending.waitForFirstScan(0);
    double seconds = 0;
    double peak = 0;
    bool ok = true;
    for (auto _ : state)
    {
      // An empty folder for each iteration, so the file cannot be there already. It is declared
      // before the objects that use it and is therefore removed after they are gone.
      QTemporaryDir target(benchFolder() + "/wendrel-bench-dst-XXXXXX");
      Wendrel::AssetBase receiving(target.path());
      receiving.waitForFirstScan(0);
      Server server(sending);
      const int port = Torvik::TCPServerSocket::randomOpenTCPPort();
      server.run("127.0.0.1", port);
      auto handler = Wendrel::makeConnection<Handler>(nullptr, false, receiving);
      // The listener captures a bare pointer, since a shared one stored inside the handler would
      // keep the handler alive forever. It is registered before connecting so that the event
      // cannot be missed.
      Handler* raw = handler.get();
      handler->eventAddListener("connected", [raw] { raw->get("/big.bin"); });
      resetPeakRss();
      const auto start = Clock::now();
      handler->connectToHost("127.0.0.1", port);
      // Polling adds about a millisecond, little beside a copy of this size. There is no time
      // limit: the loop ends when downloadFinished is called, whether it reports success or not.
      while (handler->finished.load() == 0)
        Torvik::Sleep::sleepMs(1);
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      // Sender and receiver share this process, so the peak covers both ends.
      peak = peakRssMiB();
      ok = ok && handler->ok;
      state.SetIterationTime(seconds);
      // Ends the client's thread while the server, the receiving base and the target folder still
      // exist.
      handler.reset();
    }
    // Decimal megabytes from the last iteration: 1 GiB in 2 seconds is about 537 MB/s.
    state.counters["MB/s"] = double(bigSize()) / 1e6 / seconds;
    state.counters["peak_rss_MiB"] = peak;
    state.counters["ok"] = ok ? 1 : 0;
  }

  void BM_SocatOneGiB(benchmark::State& state)
  {
    setUpProcess();
    const QString source = bigFile();
    double seconds = 0;
    for (auto _ : state)
    {
      QTemporaryDir target(benchFolder() + "/wendrel-bench-dst-XXXXXX");
      const int port = Torvik::TCPServerSocket::randomOpenTCPPort();
      QProcess receiver;
      receiver.start("/usr/bin/socat", {"-u", QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port),
                                        "CREATE:" + target.path() + "/big.bin"});
      receiver.waitForStarted();
      // A started process is not yet a listening one; the pause gives it time to open the port,
      // and the clock starts afterwards.
      Torvik::Sleep::sleepMs(200);
      const auto start = Clock::now();
      run("/usr/bin/socat", {"-u", "OPEN:" + source, QStringLiteral("TCP:127.0.0.1:%1").arg(port)});
      // The time runs until the receiver has exited, not just until the sender has handed over its
      // last bytes.
      receiver.waitForFinished(-1);
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      state.SetIterationTime(seconds);
    }
    state.counters["MB/s"] = double(bigSize()) / 1e6 / seconds;
  }

  void BM_Md5sumOneGiB(benchmark::State& state)
  {
    setUpProcess();
    const QString source = bigFile();
    double seconds = 0;
    for (auto _ : state)
    {
      const auto start = Clock::now();
      // Reads and hashes the file without any network or writing, for comparison with the
      // transfers.
      run("/usr/bin/md5sum", {source});
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      state.SetIterationTime(seconds);
    }
    state.counters["MB/s"] = double(bigSize()) / 1e6 / seconds;
  }

  /// 100,000 files of 1 KiB in 100 folders, made once.
  QString manyFiles()
  {
    static QTemporaryDir folder(benchFolder() + "/wendrel-bench-tree-XXXXXX");
    static const QString path = [] {
      QByteArray block(1024, 'x');
      for (int d = 0; d < 100; ++d)
      {
        const QString dir = folder.path() + QStringLiteral("/d%1").arg(d);
        QDir().mkpath(dir);
        for (int f = 0; f < 1000; ++f)
        {
          QFile file(dir + QStringLiteral("/f%1.txt").arg(f));
          file.open(QIODevice::WriteOnly);
          // The file number goes into the first bytes and the folder number into those from offset
          // 8, so no two files have the same content or digest.
          memcpy(block.data(), &f, sizeof f);
          memcpy(block.data() + 8, &d, sizeof d);
          file.write(block);
        }
      }
      return folder.path();
    }();
    return path;
  }

  void BM_ScanHundredThousand(benchmark::State& state)
  {
    setUpProcess();
    const QString root = manyFiles();
    // The warm run relies on the cache left by earlier scans in this process, which is why the
    // cold argument is registered first. Run alone, its first iteration would start with an empty
    // cache.
    const bool cold = state.range(0) == 1;
    qint64 hashed = 0;
    for (auto _ : state)
    {
      state.PauseTiming();
      // The file has to go before the AssetBase is built. setUpProcess has set the variable by
      // now, so getenv does not return null.
      if (cold)
        QFile::remove(QString::fromLocal8Bit(std::getenv("XDG_CONFIG_HOME")) + "/Gestra/Cache.conf");
      state.ResumeTiming();
      const auto start = Clock::now();
      Wendrel::AssetBase base(root);
      base.waitForFirstScan(0);
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      // Read while the base still exists; the counter shows the last iteration and tells whether
      // the cache was really used.
      hashed = base.lastScanHashed();
    }
    state.counters["files_hashed"] = double(hashed);
  }

  void BM_FindMd5sumHundredThousand(benchmark::State& state)
  {
    const QString root = manyFiles();
    for (auto _ : state)
    {
      const auto start = Clock::now();
      QProcess process;
      // Discards the 100,000 output lines, so this process does not spend time collecting them.
      process.setStandardOutputFile(QProcess::nullDevice());
      // The plus sign passes many files to each md5sum call instead of starting one process per
      // file. No shell is involved, so the braces need no quoting.
      process.start("/usr/bin/find", {root, "-type", "f", "-exec", "/usr/bin/md5sum", "{}", "+"});
      process.waitForFinished(-1);
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
}

// One iteration is enough for a copy this long. UseManualTime makes the library use the reported
// times, which leave out folders, scans and server start.
BENCHMARK(BM_FileSyncOneGiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocatOneGiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5sumOneGiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// Argument 1: an empty digest cache before each scan; 0: the cache filled.
BENCHMARK(BM_ScanHundredThousand)->Arg(1)->Arg(0)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindMd5sumHundredThousand)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

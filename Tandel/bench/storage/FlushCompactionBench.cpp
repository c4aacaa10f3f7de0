// FlushCompactionBench.cpp - flush latency of the file store while the node
// file of a 50,000-node document is rewritten (compacted), beside the flush
// latency without compaction, for each engine server program given on the
// command line ("label=path", so two builds are measured in the same run).
//
// Each program runs in a child process over a store in a temporary folder.
// A raw engine client over loopback TCP builds the document in flushed
// batches of 1,000 nodes, then sends one new node and a flush, waits for the
// answer and sends the next, `ZORV_BENCH_FLUSHES` times (default 200). With
// "json-storage/journal-compact-kb" 1 the node file (the 50,000 nodes, about
// 9 MB) is rewritten after each round whose journal has passed 1 KiB (every
// few flushes, or at once again when a rewrite beside the rounds ends); with
// 1,000,000 it never is. Printed: the latency of the answers
// (median, 90th and 99th percentile, maximum, in ms) and the run's time, for
// all flushes and for those sent while the folder showed a rewrite under way
// (its temporary node file, or the second journal).
#include "support/DocConnTestSupport.hpp"
#include "support/DocHandlerTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/ServerProgramTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include "FlushBenchClient.hpp"

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/MessageTypes.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace Tandel;

namespace
{
  constexpr int NodesPerBatch = 1000;
  constexpr int Batches = 50;

  /// Whether a rewrite of the node file is under way in the folder, as far
  /// as the files show: its temporary file, or the second journal that the
  /// rounds append to meanwhile.
  bool rewriting(const QDir& folder)
  {
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden);
    return std::any_of(names.begin(), names.end(), [](const QString& name) {
      return name.startsWith(QStringLiteral("document-nodes.json.brimwork_tmp.")) ||
             name == QStringLiteral("document-nodes.journal.next");
    });
  }

  double percentile(std::vector<double> values, double p)
  {
    if (values.empty())
      return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
  }

  /// One program in one mode; false when it could not be measured.
  bool measure(const QString& label, const QString& program, int compactKB, int flushes)
  {
    TandelTest::ServerFixture fixture(TandelTest::ServerStorage::Files);
    fixture.settings.setJsonJournalCompactKB(compactKB);
    fixture.settings.setJsonJournalCompactSeconds(3600);
    const QString settingsFile = fixture.dir.filePath(QStringLiteral("server.ini"));
    if (!fixture.settings.save(settingsFile))
      return false;
    TandelTest::ServerProgram server(program, settingsFile, fixture.dir.filePath(QStringLiteral("server.log")));
    const uint16_t port = server.waitListening();
    TandelBench::FlushBenchClient client;
    if (port == 0 || !client.connect(port))
    {
      std::fprintf(stderr, "%s: the server did not start: %s\n", qPrintable(label), server.tail().c_str());
      return false;
    }
    const QByteArray prefix = "b";
    const QByteArray id = generateUuid();
    if (!client.createDocument(id, prefix, QStringLiteral("Flush bench")))
      return false;
    const QDir folder(QDir(fixture.settings.jsonStorageRootDir()).filePath(QString::fromUtf8(id)));
    for (int batch = 0; batch < Batches; ++batch)
    {
      if (!client.addAndFlush(prefix, NodesPerBatch))
        return false;
    }
    std::vector<double> latencies;
    std::vector<double> duringRewrite;
    latencies.reserve(size_t(flushes));
    QElapsedTimer run;
    run.start();
    for (int i = 0; i < flushes; ++i)
    {
      const bool during = rewriting(folder);
      QElapsedTimer clock;
      clock.start();
      if (!client.addAndFlush(prefix, 1))
        return false;
      latencies.push_back(double(clock.nsecsElapsed()) / 1e6);
      if (during)
        duringRewrite.push_back(latencies.back());
    }
    const double seconds = double(run.nsecsElapsed()) / 1e9;
    const auto print = [&](const char* what, const std::vector<double>& values) {
      if (values.empty())
        return;
      std::printf("%-8s %-22s %-15s flushes %4d  p50 %8.2f ms  p90 %8.2f ms  p99 %8.2f ms  max %8.2f ms  run %6.2f s\n",
                  qPrintable(label), compactKB <= 1 ? "compact-kb 1" : "no compaction", what, int(values.size()),
                  percentile(values, 0.5), percentile(values, 0.9), percentile(values, 0.99),
                  *std::max_element(values.begin(), values.end()), seconds);
    };
    print("all", latencies);
    print("sent in rewrite", duringRewrite);
    std::fflush(stdout);
    return true;
  }
} // namespace

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  const char* count = std::getenv("ZORV_BENCH_FLUSHES");
  const int flushes = count ? std::max(1, std::atoi(count)) : 200;
  if (argc < 2)
  {
    std::fprintf(stderr, "usage: %s label=server-program...\n", argv[0]);
    return 2;
  }
  std::printf("document: %d nodes in %d flushed batches, then one node per flush\n", NodesPerBatch * Batches, Batches);
  bool ok = true;
  for (int i = 1; i < argc; ++i)
  {
    const QString arg = QString::fromLocal8Bit(argv[i]);
    const QString label = arg.section(QLatin1Char('='), 0, 0);
    const QString program = arg.section(QLatin1Char('='), 1);
    ok = measure(label, program, 1'000'000, flushes) && ok;
    ok = measure(label, program, 1, flushes) && ok;
  }
  return ok ? 0 : 1;
}

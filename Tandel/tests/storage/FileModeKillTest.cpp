// FileModeKillTest.cpp - an acknowledged flush means stored, in file mode:
// the server program runs in a child process over a store in a temporary
// folder; a client over TCP builds documents in batches of new nodes, each
// followed by a flush, and the child is killed (SIGKILL) at a seeded random
// moment of the stream. After each restart every node whose flush was
// answered is in its document, and every document loads. The flushes append
// to the documents' journals, which each start replays; in the second test
// the journals are compacted after nearly every round, so that kills fall
// into compactions too.
#include "support/DocConnTestSupport.hpp"
#include "support/DocHandlerTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/ServerProgramTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/MessageTypes.hpp>

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QSet>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>

using namespace Tandel;

namespace
{
  constexpr int NodesPerBatch = 1000;
  constexpr int MaxBatches = 26;
  constexpr uint32_t RootWire = 1;

  using TandelTest::ServerProgram;

  /// One document the client built: its id and how many of its nodes a
  /// flush answer covered.
  struct BuiltDocument
  {
    QByteArray id;
    QByteArray prefix;
    int acknowledged = 0;
    int sent = 0;
  };

  /// Whether a whole write of the node file is under way in the folder.
  bool hasTemporaryNodeFile(const QDir& folder)
  {
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden);
    return std::any_of(names.begin(), names.end(), [](const QString& name) {
      return name.startsWith(QStringLiteral("document-nodes.json.brimwork_tmp."));
    });
  }

  QByteArray nodeGuid(const QByteArray& prefix, int index) { return prefix + "-" + QByteArray::number(index); }

  /// A guest over TCP that reads the document stream and the node sync.
  class TcpClient
  {
  public:
    bool connect(uint16_t port)
    {
      if (!m_engine.connectTo(port))
        return false;
      // Bound once the socket is there, so that the Qt events read it.
      m_engine.onStream(8, [this](const QByteArray& data) {
        if (const auto answers = DocHandlerTest::decodeDocumentStream(data))
          m_answers += *answers;
      });
      m_engine.onStream(2, [this](const QByteArray& data) { lines += DocConnTest::decodeNodeSync(data); });
      const auto login = m_engine.login();
      return login && login->credentials.result == 0;
    }

    std::optional<DocHandlerTest::Answer> waitAnswer(uint32_t type, int timeoutMs = 20000)
    {
      std::optional<DocHandlerTest::Answer> found;
      DocHandlerTest::waitUntil(
        [&] {
          for (int i = 0; i < m_answers.size(); ++i)
          {
            if (m_answers[i].type == type)
            {
              found = m_answers.takeAt(i);
              return true;
            }
          }
          return !m_engine.isOpen();
        },
        timeoutMs);
      return found;
    }

    RawEngine::Client& engine() { return m_engine; }
    QStringList lines;

  private:
    RawEngine::Client m_engine;
    QList<DocHandlerTest::Answer> m_answers;
  };

  /// Subscribes to the document and collects the guids of its nodes; the
  /// text of the failure when it does not load.
  QString loadedGuids(TcpClient& client, const QByteArray& documentId, uint32_t wireId, QSet<QByteArray>& guids)
  {
    client.lines.clear();
    client.engine().send(8, DocHandlerTest::subscribe(documentId, wireId));
    const auto answer = client.waitAnswer(MESSAGE_DOCUMENT_SUBSCRIBE_RESPONSE);
    if (!answer || !answer->as<MessageDocumentSubscribeResponse>())
      return QStringLiteral("no subscribe answer");
    const auto* response = answer->as<MessageDocumentSubscribeResponse>();
    if (response->result != MessageDocumentSubscribeResponse::RESULT_SUBSCRIBED)
      return QStringLiteral("subscribe result %1: %2").arg(response->result).arg(response->message);
    // The first document holds over 20,000 nodes: a sanitizer build on a
    // loaded machine takes well over the usual wait to send them all.
    if (!DocHandlerTest::waitUntil([&] { return client.lines.contains(QStringLiteral("doc-end")); }, 120000))
      return QStringLiteral("the document never arrived");
    for (const QString& line : std::as_const(client.lines))
    {
      if (line.startsWith(QStringLiteral("node ")) || line.startsWith(QStringLiteral("root ")))
        guids.insert(line.section(QLatin1Char(' '), 1, 1).toUtf8());
    }
    client.engine().send(8, DocHandlerTest::unsubscribe(wireId));
    return QString();
  }

  /// Several seeded kill rounds; the first document grows past 20,000 nodes
  /// before its kill. `compactKB` is the journal size that is compacted
  /// (0: the default).
  void killRounds(unsigned seed, int compactKB)
  {
    TandelTest::ServerFixture fixture(TandelTest::ServerStorage::Files);
    fixture.settings.setDocumentTypeDirectory(
      TandelTest::writeTestDocumentTypes(fixture.dir.filePath(QStringLiteral("types"))) +
      QStringLiteral(";wideshare:server"));
    if (compactKB > 0)
      fixture.settings.setJsonJournalCompactKB(compactKB);
    const QString settingsFile = fixture.dir.filePath(QStringLiteral("server.ini"));
    ASSERT_TRUE(fixture.settings.save(settingsFile));

    std::mt19937 random(seed);
    constexpr int Rounds = 4;
    std::vector<BuiltDocument> built;
    // Per document, the most of its answered nodes missing after a restart.
    std::vector<int> lostOf;
    int roundsWithLosses = 0;
    int startsWithJournals = 0;
    int startsAfterInterruptedRewrites = 0;

    for (int round = 0; round <= Rounds; ++round)
    {
      SCOPED_TRACE(::testing::Message() << "round " << round << " (seed " << seed << ")");
      ServerProgram server(settingsFile, fixture.dir.filePath(QStringLiteral("server-%1.log").arg(round)));
      const uint16_t port = server.waitListening();
      ASSERT_NE(port, 0) << server.tail();
      TcpClient client;
      ASSERT_TRUE(client.connect(port));

      // Everything answered before the last kill is there, and every
      // document loads.
      int lostThisRound = 0;
      for (size_t i = 0; i < built.size(); ++i)
      {
        const BuiltDocument& doc = built[i];
        QSet<QByteArray> guids;
        const QString failure = loadedGuids(client, doc.id, uint32_t(900 + i), guids);
        if (doc.acknowledged == 0 && !failure.isEmpty())
          continue;
        ASSERT_TRUE(failure.isEmpty()) << "document " << i << ": " << failure.toStdString();
        int lost = 0;
        for (int n = 0; n < doc.acknowledged; ++n)
        {
          if (!guids.contains(nodeGuid(doc.prefix, n)))
            ++lost;
        }
        lostThisRound += lost;
        lostOf[i] = std::max(lostOf[i], lost);
      }
      if (lostThisRound > 0)
        ++roundsWithLosses;
      // What the kill before this start interrupted, as the start found it
      // (its work on the store's worker ran before the documents above
      // loaded).
      const QByteArray startLog = server.log();
      if (startLog.contains("JSONStorageJournal::fold # Replayed"))
        ++startsWithJournals;
      if (startLog.contains("document-nodes.json.brimwork_tmp.") && startLog.contains("left by an interrupted save"))
        ++startsAfterInterruptedRewrites;
      if (round == Rounds)
        break;

      // A new document, filled in flushed batches until the kill.
      BuiltDocument doc;
      doc.id = generateUuid();
      doc.prefix = "k" + QByteArray::number(round);
      const uint32_t wire = uint32_t(100 + round);
      MessageDocumentNew create;
      create.wireId = wire;
      create.entry.name = QStringLiteral("Kill %1").arg(round);
      create.entry.type = "server-test";
      create.entry.id = doc.id;
      client.engine().send(8, DocHandlerTest::encode(create));
      const auto created = client.waitAnswer(MESSAGE_DOCUMENT_NEW_RESPONSE);
      ASSERT_TRUE(created && created->as<MessageDocumentNewResponse>());
      ASSERT_EQ(created->as<MessageDocumentNewResponse>()->result, 1);
      client.engine().send(
        2, DocConnTest::NodeSyncBundle()
             .active(wire)
             .nodeIntroduce(MESSAGE_NODE_INTRODUCE_ROOT, doc.prefix + "-root", RootWire, 0, "server_test_item", "")
             .bytes());
      built.push_back(doc);
      lostOf.push_back(0);
      BuiltDocument& current = built.back();

      // The first round builds a document of more than 20,000 nodes.
      const int killAfter = round == 0 ? 21 + int(random() % 4) : 2 + int(random() % 18);
      const int killDelayMs = int(random() % 40);
      int batchesSent = 0;
      int answered = 0;
      const auto sendBatch = [&] {
        DocConnTest::NodeSyncBundle bundle;
        bundle.active(wire);
        for (int n = 0; n < NodesPerBatch; ++n)
        {
          const int index = batchesSent * NodesPerBatch + n;
          bundle.nodeIntroduce(MESSAGE_NODE_INTRODUCE, nodeGuid(doc.prefix, index), uint32_t(2 + index), RootWire,
                               "server_test_item", "n" + QByteArray::number(index));
        }
        ++batchesSent;
        return client.engine().send(2, bundle.bytes()) &&
               client.engine().send(10, RawEngine::flush(uint32_t(batchesSent)));
      };
      while (answered < killAfter && batchesSent < MaxBatches)
      {
        // At most two batches are in flight.
        while (batchesSent < MaxBatches && batchesSent - answered < 2)
          ASSERT_TRUE(sendBatch());
        const auto answer = client.engine().waitFor(MESSAGE_FLUSH_RESPONSE, 30000);
        ASSERT_TRUE(answer) << server.tail();
        // Answers come in order: flush k covers the batches up to k.
        answered = std::max(answered, int(answer->number));
        current.acknowledged = answered * NodesPerBatch;
      }
      const bool killInRewrite = compactKB > 0;
      // One more batch makes sure that a round, and its rewrite, is still to
      // come (one round may have answered every flush sent).
      if (killInRewrite)
      {
        ASSERT_TRUE(sendBatch());
      }
      current.sent = batchesSent * NodesPerBatch;
      if (killInRewrite)
      {
        // The kill falls into a rewrite of the node file: as soon as its
        // temporary file shows, before it replaces the node file. The
        // answers that came before the kill are read afterwards.
        const QDir folder(QDir(fixture.settings.jsonStorageRootDir()).filePath(QString::fromUtf8(current.id)));
        QElapsedTimer clock;
        clock.start();
        while (!hasTemporaryNodeFile(folder) && clock.elapsed() < 10000)
        {
        }
        server.kill();
      }
      else
      {
        // The kill falls while batches and their saves are still under way.
        DocHandlerTest::waitUntil([] { return false; }, killDelayMs);
      }
      while (const auto late = client.engine().waitFor(MESSAGE_FLUSH_RESPONSE, 0))
        current.acknowledged = std::max(current.acknowledged, int(late->number) * NodesPerBatch);
      if (!killInRewrite)
        server.kill();
      client.engine().close();
    }

    int lostTotal = 0;
    int acknowledgedTotal = 0;
    for (size_t i = 0; i < built.size(); ++i)
    {
      lostTotal += lostOf[i];
      acknowledgedTotal += built[i].acknowledged;
    }
    std::printf("FileModeKill: %d kill rounds, %d with losses; %d of %d acknowledged nodes lost; first document "
                "%d acknowledged nodes\n",
                Rounds, roundsWithLosses, lostTotal, acknowledgedTotal, built.empty() ? 0 : built.front().acknowledged);
    std::printf("FileModeKill: %d of %d starts replayed journals, %d removed an interrupted rewrite\n",
                startsWithJournals, Rounds, startsAfterInterruptedRewrites);
    EXPECT_GT(built.front().acknowledged, 20000);
    if (compactKB > 0)
    {
      EXPECT_GT(startsAfterInterruptedRewrites, 0) << "no kill fell into a rewrite of a node file";
    }
    EXPECT_EQ(lostTotal, 0);

    // A killed save leaves no temporary file behind for long: the last start
    // removed what the kills left.
    QStringList leftovers;
    QDir store(fixture.settings.jsonStorageRootDir());
    for (const QString& folder : store.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
      for (const QString& name : QDir(store.filePath(folder)).entryList(QDir::Files))
      {
        if (name.contains(QStringLiteral(".brimwork_tmp.")))
          leftovers << folder + QLatin1Char('/') + name;
      }
    }
    EXPECT_TRUE(leftovers.isEmpty()) << leftovers.join(QLatin1Char(' ')).toStdString();
  }
} // namespace

TEST(FileModeKill, EveryAnsweredFlushSurvivesAKill) { killRounds(2811, 0); }

// A batch of 1,000 nodes makes a record of about 100 KiB: every round passes
// 64 KiB and compacts the node file after its answer; each kill falls while
// the new node file is being written.
TEST(FileModeKill, EveryAnsweredFlushSurvivesAKillDuringCompaction) { killRounds(4711, 64); }

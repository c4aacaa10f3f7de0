// ClientReconnectionTest.cpp - a client whose socket goes while it commits
// (file mode and the test run's PostgreSQL). A reaches the server through a
// relay on 127.0.0.1 that can cut both sockets at a chosen point: before A
// sends a commit, after the server applied one whose answer the relay held
// back, and in the middle of the bytes of one. Each transaction appends one
// element to a vector; afterwards the server (a fresh subscriber), A and B
// hold every committed element once and in order, and every commit ended
// once. Past the server's reconnect window commits fail "Disconnected", and
// a connection with full reconnection gets a new connection under the same
// object.
#include "client/ClientEndToEndSupport.hpp"

#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>

#include <Async/Try.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <TestSupport/LogCapture.hpp>

#include <algorithm>

using namespace ClientEndToEnd;

namespace
{
  /// Forwards TCP connections from its own port to the server's, in the Qt
  /// events of the test thread. A cut is a lost network path: the client's
  /// socket is closed, the server's goes silent (kept open, nothing more
  /// forwarded either way), as when a route fails. What the server sends can
  /// be held back; `cutAfterUp` cuts once that many more bytes went from the
  /// client to the server.
  class CutRelay
  {
  public:
    explicit CutRelay(uint16_t target) : m_target(target)
    {
      m_listener.listen(QHostAddress::LocalHost, 0);
      QObject::connect(&m_listener, &QTcpServer::newConnection, [this] { accept(); });
    }
    ~CutRelay()
    {
      cut();
      for (auto& socket : m_stale)
        socket->abort();
    }

    [[nodiscard]] uint16_t port() const { return m_listener.serverPort(); }

    /// Cuts the pair now.
    void cut()
    {
      // The server's side first, so that the client's disconnection does not
      // close it.
      if (m_server)
        m_stale.push_back(std::move(m_server));
      // A cut may come from the client socket's own signal: it goes later.
      if (m_client)
      {
        m_client->abort();
        m_client.release()->deleteLater();
      }
      m_heldDown.clear();
      holdDown = false;
      cutAfterUp = -1;
      ++cuts;
    }

    /// Holds back what the server sends (until `cut` drops it).
    bool holdDown = false;
    /// >= 0: forward that many more client bytes, then cut.
    int64_t cutAfterUp = -1;
    int64_t upBytes = 0;
    int accepted = 0;
    int cuts = 0;

  private:
    void accept()
    {
      while (QTcpSocket* socket = m_listener.nextPendingConnection())
      {
        // One pair at a time: a new client connection replaces the old one.
        if (m_client || m_server)
          cut();
        m_client.reset(socket);
        m_client->setParent(nullptr);
        m_server = std::make_unique<QTcpSocket>();
        m_server->connectToHost(QHostAddress::LocalHost, m_target);
        ++accepted;
        QTcpSocket* client = m_client.get();
        QTcpSocket* server = m_server.get();
        QObject::connect(server, &QTcpSocket::connected, [this, client] {
          if (client == m_client.get())
            up();
        });
        QObject::connect(client, &QTcpSocket::readyRead, [this, client] {
          if (client == m_client.get())
            up();
        });
        QObject::connect(server, &QTcpSocket::readyRead, [this, server] {
          if (server == m_server.get())
            down();
        });
        QObject::connect(client, &QTcpSocket::disconnected, [this, client] {
          if (client == m_client.get() && m_server)
            m_server->disconnectFromHost();
        });
        QObject::connect(server, &QTcpSocket::disconnected, [this, server] {
          if (server == m_server.get() && m_client)
            m_client->disconnectFromHost();
        });
      }
    }

    void up()
    {
      if (!m_server || m_server->state() != QAbstractSocket::ConnectedState)
        return;
      QByteArray bytes = m_client->readAll();
      if (cutAfterUp >= 0 && bytes.size() >= cutAfterUp)
      {
        m_server->write(bytes.left(int(cutAfterUp)));
        m_server->flush();
        upBytes += cutAfterUp;
        cut();
        return;
      }
      if (cutAfterUp >= 0)
        cutAfterUp -= bytes.size();
      upBytes += bytes.size();
      m_server->write(bytes);
    }

    void down()
    {
      const QByteArray bytes = m_server->readAll();
      if (holdDown)
        m_heldDown += bytes;
      else
        m_client->write(bytes);
    }

    uint16_t m_target;
    QTcpServer m_listener;
    std::unique_ptr<QTcpSocket> m_client;
    std::unique_ptr<QTcpSocket> m_server;
    /// Server sides of cut pairs: open and silent.
    std::vector<std::unique_ptr<QTcpSocket>> m_stale;
    QByteArray m_heldDown;
  };

  class ClientReconnectionTest : public Fixture
  {
  protected:
    void SetUp() override
    {
      Fixture::SetUp();
      if (HasFatalFailure())
        return;
      token = tokenFor(QStringLiteral("ray@example.com"));
      relay = std::make_unique<CutRelay>(f.port());
      managerA = addManager();
      a = managerA->openConnection(relayUrl(), false, token);
      opened.push_back(a);
      ASSERT_TRUE(pump([&] { return a->state() == ConnectionStateConnected; }));
      a->internal()->setReconnectDelay(20);
      b = openInProcess(*addManager(), token);
      docA = createDocument(*a, QStringLiteral("Appends"));
      ASSERT_TRUE(docA);
      documentId = docA->documentInfo()->documentId();
      {
        auto* item = new Item();
        item->setName("log");
        Async::Future<Async::Unit> committed = Async::makeFuture();
        {
          NodeTransaction t(*docA);
          t.addNode(*item, docA->documentRoot());
          guid = guidOf(*docA, *item);
          committed = t.commit();
        }
        ASSERT_TRUE(wait(committed));
        ASSERT_EQ(failureText(committed), "ok");
        if (findByGuid(*docA, guid) != item)
          delete item;
      }
      docB = subscribe(*b, documentId);
      ASSERT_TRUE(docB);
      ASSERT_TRUE(flushAll({a.get(), b.get()}));
      ASSERT_NE(findByGuid(*docA, guid), nullptr);
      ASSERT_NE(findByGuid(*docB, guid), nullptr);
    }

    void TearDown() override
    {
      // A committed element is adopted by A's replica when the server
      // confirms it; the replica's tree then owns it. One whose commit
      // failed stays known to the replica by its guid but hangs in no tree:
      // it is still ours to delete.
      if (docA)
      {
        for (auto& element : scratch)
        {
          if (element->hasAncestor(docA->documentRoot()))
            (void)element.release();
        }
      }
      scratch.clear();
      docA.reset();
      docB.reset();
      Fixture::TearDown();
      relay.reset();
    }

    QUrl relayUrl() const
    {
      QUrl url = serverUrl();
      url.setPort(relay->port());
      return url;
    }

    /// A transaction that appends `value` to the log's ints (the server
    /// applies element inserts only outside validated transactions, so it
    /// sends the whole new content) and adds a child item "e<value>"; the
    /// count of its completions is kept in `ends`.
    Async::Future<Async::Unit> append(int value)
    {
      Item* item = findByGuid(*docA, guid);
      EXPECT_NE(item, nullptr);
      if (!item)
        return Async::makeFuture<Async::Unit>(std::make_exception_ptr(std::runtime_error("no item")));
      sentInts.push_back(value);
      scratch.push_back(std::make_unique<Item>());
      Item& child = *scratch.back();
      child.setName("e" + QByteArray::number(value));
      child.count = value;
      NodeTransaction t(*docA);
      t.setVectorAttributeValue(item->ints, sentInts);
      t.addNode(child, *item);
      EXPECT_TRUE(t.errorText().isEmpty()) << t.errorText().toStdString();
      ends.push_back(0);
      const size_t index = ends.size() - 1;
      return t.commit().thenTry([this, index](Async::Try<Async::Unit>&& outcome) {
        ++ends[index];
        return std::move(outcome).value();
      });
    }

    /// The counts of the log's child items, in child order.
    std::vector<int> childrenOf(DocumentConnection& document)
    {
      std::vector<int> counts;
      Item* item = findByGuid(document, guid);
      if (!item)
        return {-1};
      for (const auto& [name, attribute] : item->attributes())
      {
        if (auto* child = dynamic_cast<Item*>(attribute))
          counts.push_back(int(child->count));
      }
      std::sort(counts.begin(), counts.end());
      return counts;
    }

    std::vector<int> intsOf(DocumentConnection& document)
    {
      Item* item = findByGuid(document, guid);
      return item ? item->ints.value() : std::vector<int>{-1};
    }

    QString token;
    std::unique_ptr<CutRelay> relay;
    std::shared_ptr<ConnectionManager> managerA;
    std::shared_ptr<ClientToServerConnection> a;
    std::shared_ptr<ClientToServerConnection> b;
    std::shared_ptr<DocumentConnection> docA;
    std::shared_ptr<DocumentConnection> docB;
    QByteArray documentId;
    QByteArray guid;
    std::vector<int> ends;
    std::vector<int> sentInts;
    /// The elements handed to transactions (the replicas make their own).
    std::vector<std::unique_ptr<Item>> scratch;
  };
} // namespace

// The three cut points, each on a fresh server: the appends committed
// around the cut are on the server, in A and in B once each, in order.
TEST_P(ClientReconnectionTest, AppendsSurviveACutOnce)
{
  enum class Cut
  {
    BeforeSending,
    AfterApplied,
    MidFrame,
  };
  TestSupport::LogCapture log;
  std::vector<Async::Future<Async::Unit>> commits;
  std::vector<int> expected;
  int value = 0;
  auto commit = [&] {
    ++value;
    expected.push_back(value);
    commits.push_back(append(value));
  };

  const uint32_t connectionId = a->connectionId();
  for (Cut cut : {Cut::BeforeSending, Cut::AfterApplied, Cut::MidFrame})
  {
    SCOPED_TRACE(int(cut));
    const int acceptedBefore = relay->accepted;
    // One append goes through before the cut point.
    commit();
    ASSERT_TRUE(wait(commits.back()));
    ASSERT_EQ(failureText(commits.back()), "ok");
    switch (cut)
    {
    case Cut::BeforeSending:
      relay->cut();
      ASSERT_TRUE(pump([&] { return a->state() != ConnectionStateConnected; }));
      commit();
      commit();
      break;
    case Cut::AfterApplied:
    {
      relay->holdDown = true;
      commit();
      const size_t want = expected.size();
      // B sees the append: the server applied it; A's answer is held back.
      ASSERT_TRUE(pump([&] { return intsOf(*docB).size() == want; }));
      EXPECT_FALSE(commits.back().isReady());
      relay->cut();
      break;
    }
    case Cut::MidFrame:
    {
      // The relay passes the first bytes A sends next (the start of the
      // frame of the first of two appends) and cuts in the middle of it.
      const int cutsBefore = relay->cuts;
      relay->holdDown = true;
      relay->cutAfterUp = 12;
      commit();
      commit();
      ASSERT_TRUE(pump([&] { return relay->cuts > cutsBefore; }));
      break;
    }
    }
    ASSERT_TRUE(pump([&] { return relay->accepted > acceptedBefore && a->state() == ConnectionStateConnected; }))
      << a->latestErrorString().toStdString() << " state " << int(a->state()) << " accepted " << relay->accepted
      << " before " << acceptedBefore << "\n"
      << log.texts().join("\n").toStdString();
    ASSERT_TRUE(
      pump([&] { return std::all_of(commits.begin(), commits.end(), [](const auto& c) { return c.isReady(); }); }))
      << log.texts().join("\n").toStdString();
    for (const auto& c : commits)
      EXPECT_EQ(failureText(c), "ok");
    // A returned to its old connection on the server.
    EXPECT_EQ(a->connectionId(), connectionId);
  }
  EXPECT_EQ(relay->accepted, 4);
  EXPECT_EQ(log.texts().filter(QStringLiteral("Starting handshake to reconnect")).size(), 3);
  ASSERT_TRUE(flushAll({a.get(), b.get()}));
  for (int e : ends)
    EXPECT_EQ(e, 1);
  EXPECT_EQ(intsOf(*docA), expected);
  EXPECT_EQ(intsOf(*docB), expected);
  EXPECT_EQ(childrenOf(*docA), expected);
  EXPECT_EQ(childrenOf(*docB), expected);
  auto c = openTcp(*addManager(), token);
  auto docC = subscribe(*c, documentId);
  ASSERT_TRUE(docC);
  EXPECT_EQ(intsOf(*docC), expected);
  EXPECT_EQ(childrenOf(*docC), expected);
  EXPECT_EQ(describe(*docA).join("\n").toStdString(), describe(*docC).join("\n").toStdString());
}

// Past the server's reconnect window the server refuses A's return: the
// commits still waiting fail "Disconnected", and A stays failed.
TEST_P(ClientReconnectionTest, PastTheWindowCommitsFailDisconnected)
{
  TestSupport::LogCapture log;
  relay->holdDown = true;
  a->internal()->setReconnectDelay(60000);
  auto waiting = append(1);
  ASSERT_TRUE(pump([&] { return intsOf(*docB).size() == 1; }));
  relay->cut();
  ASSERT_TRUE(pump([&] { return a->state() == ConnectionStateFailedTemporary; }));
  // The server's side of A fell out of its window long ago.
  ASSERT_TRUE(pump([&] {
    for (const auto& connection : f.server->connections())
      connection->setTransportFailedAtForTest(Torvik::TimeStamp::currentTime().value() -
                                              Torvik::TimeStamp::createDHMS(0, 0, 2, 0).value());
    return true;
  }));
  a->internal()->reconnect();
  ASSERT_TRUE(pump([&] { return a->state() == ConnectionStateFailedPermanent; }))
    << a->latestErrorString().toStdString();
  ASSERT_TRUE(wait(waiting));
  EXPECT_EQ(failureText(waiting), "Disconnected");
  EXPECT_EQ(ends, std::vector<int>{1});
  // What the server applied before the cut stays.
  ASSERT_TRUE(flushAll({b.get()}));
  EXPECT_EQ(intsOf(*docB), std::vector<int>{1});
  EXPECT_EQ(childrenOf(*docB), std::vector<int>{1});
}

INSTANTIATE_TEST_SUITE_P(Storage, ClientReconnectionTest,
                         ::testing::Values(TandelTest::ServerStorage::Files, TandelTest::ServerStorage::Postgres),
                         storageTestName);

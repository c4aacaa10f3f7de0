// VideoEndToEndTest.cpp - live video between whole clients of a real engine
// server over TCP on 127.0.0.1: one client streams an item through its
// creator, two others subscribe and pull frames through the server one
// request at a time; every decoded frame names the frame it was made from.
#include "client/ClientEndToEndSupport.hpp"
#include "support/CodecTestSupport.hpp"
#include "video/VideoTestSupport.hpp"

#include <TestSupport/LogCapture.hpp>

#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/connection/ClientVideoStreamHandler.hpp>
#include <Tandel/client/replica/ClientDocumentConnectionVideoStreams.hpp>
#include <Tandel/messages/MessageStatistics.hpp>
#include <Tandel/video/VideoStreamReceiver.hpp>

#include <Torvik/formats/BinaryData.hpp>

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <memory>
#include <string>
#include <vector>

using namespace ClientEndToEnd;

namespace
{
  using Streams = Tandel::ClientDocumentConnectionVideoStreams;
  using VideoFuture = Async::Future<std::shared_ptr<Torvik::VideoImage>>;

  constexpr const char* E2E_ITEM = "video-item-1";

  /// Forwards TCP connections from its own port to the server's, in the Qt
  /// events of the test thread, one pair at a time. A cut is a lost path:
  /// the client's socket is closed, the server's kept open and silent.
  class VideoCutRelay
  {
  public:
    explicit VideoCutRelay(uint16_t target) : m_target(target)
    {
      m_listener.listen(QHostAddress::LocalHost, 0);
      QObject::connect(&m_listener, &QTcpServer::newConnection, [this] { accept(); });
    }
    ~VideoCutRelay()
    {
      cut();
      for (auto& socket : m_stale)
        socket->abort();
    }
    VideoCutRelay(const VideoCutRelay&) = delete;
    VideoCutRelay& operator=(const VideoCutRelay&) = delete;

    [[nodiscard]] uint16_t port() const { return m_listener.serverPort(); }

    void cut()
    {
      if (m_server)
        m_stale.push_back(std::move(m_server));
      if (m_client)
      {
        m_client->abort();
        m_client.release()->deleteLater();
      }
    }

    int accepted = 0;

  private:
    void accept()
    {
      while (QTcpSocket* socket = m_listener.nextPendingConnection())
      {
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
          if (server == m_server.get() && m_client)
            m_client->write(m_server->readAll());
        });
      }
    }

    void up()
    {
      if (m_server && m_server->state() == QAbstractSocket::ConnectedState)
        m_server->write(m_client->readAll());
    }

    uint16_t m_target;
    QTcpServer m_listener;
    std::unique_ptr<QTcpSocket> m_client;
    std::unique_ptr<QTcpSocket> m_server;
    std::vector<std::unique_ptr<QTcpSocket>> m_stale;
  };

  std::string videoFailure(VideoFuture& future)
  {
    if (!future.isReady() || !future.hasException())
      return {};
    try
    {
      future.value();
    }
    catch (const std::exception& error)
    {
      return error.what();
    }
    return {};
  }

  class VideoEndToEnd : public Fixture
  {
  protected:
    void SetUp() override
    {
      Fixture::SetUp();
      if (HasFatalFailure())
        return;
      token = tokenFor(QStringLiteral("vic@example.com"));
      a = openTcp(*addManager(), token);
      b = openTcp(*addManager(), token);
      c = openTcp(*addManager(), token);
      docA = createDocument(*a, QStringLiteral("Video"));
      ASSERT_TRUE(docA);
      documentId = docA->documentInfo()->documentId();
      docB = subscribe(*b, documentId);
      ASSERT_TRUE(docB);
    }

    void TearDown() override
    {
      docA.reset();
      docB.reset();
      docC.reset();
      Fixture::TearDown();
    }

    bool knows(DocumentConnection& document, Streams::StreamState* state = nullptr)
    {
      return document.videoStreams()->streamState(E2E_ITEM, state);
    }

    QString token;
    std::shared_ptr<ClientToServerConnection> a;
    std::shared_ptr<ClientToServerConnection> b;
    std::shared_ptr<ClientToServerConnection> c;
    std::shared_ptr<DocumentConnection> docA;
    std::shared_ptr<DocumentConnection> docB;
    std::shared_ptr<DocumentConnection> docC;
    QByteArray documentId;
  };

  /// Pulls one frame for each receiver at once and checks what arrives:
  /// 640 x 480, naming a frame the creator made, never older than the last.
  void pullFrames(VideoEndToEnd& test, const std::function<bool(const std::function<bool()>&)>& pump,
                  const std::vector<std::shared_ptr<Tandel::VideoStreamReceiver>>& receivers,
                  std::vector<int>& lastNumbers, const VideoTest::TestCreator& creator)
  {
    (void)test;
    std::vector<VideoFuture> futures;
    for (const auto& receiver : receivers)
      futures.push_back(receiver->requestFrame());
    ASSERT_TRUE(pump([&] {
      for (const auto& future : futures)
        if (!future.isReady())
          return false;
      return true;
    }));
    for (size_t i = 0; i < futures.size(); ++i)
    {
      ASSERT_TRUE(futures[i].hasValue()) << videoFailure(futures[i]);
      const auto& image = futures[i].value();
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(image->width(), 640);
      EXPECT_EQ(image->height(), 480);
      const int number = VideoTest::frameNumber(*image);
      ASSERT_GE(number, 0) << "mean luma " << VideoTest::meanLuma(*image);
      EXPECT_LT(number, creator.nextNumber);
      EXPECT_GE(number, lastNumbers[i]);
      lastNumbers[i] = number;
    }
  }

  TEST_P(VideoEndToEnd, StreamedItemReachesTwoReceiversFrameByFrame)
  {
    auto creator = std::make_shared<VideoTest::TestCreator>();
    docA->videoStreams()->setVideoStreamCreator(E2E_ITEM, creator);
    std::string eventsB;
    docB->videoStreams()->eventAddListenerBd("stream-started", [&](Torvik::BinaryData& data) {
      QByteArray id;
      data.readString(id);
      eventsB += "started:" + id.toStdString() + ";";
    });
    docB->videoStreams()->eventAddListenerBd("stream-stopped", [&](Torvik::BinaryData& data) {
      QByteArray id;
      data.readString(id);
      eventsB += "stopped:" + id.toStdString() + ";";
    });
    ASSERT_TRUE(pump([&] { return knows(*docB); }));
    EXPECT_EQ(docB->videoStreams()->streamInfo(E2E_ITEM), "creator info");
    EXPECT_EQ(eventsB, std::string("started:") + E2E_ITEM + ";");

    // C opens the document while the item is live and learns of the stream.
    docC = subscribe(*c, documentId);
    ASSERT_TRUE(docC);
    ASSERT_TRUE(pump([&] { return knows(*docC); }));
    EXPECT_EQ(docC->videoStreams()->remoteVideoStreamsList(), std::vector<QByteArray>{E2E_ITEM});
    EXPECT_TRUE(docA->videoStreams()->remoteVideoStreamsList().empty());

    auto receiverB =
      std::dynamic_pointer_cast<Tandel::VideoStreamReceiver>(docB->videoStreams()->subscribeForVideoStream(E2E_ITEM));
    auto receiverC =
      std::dynamic_pointer_cast<Tandel::VideoStreamReceiver>(docC->videoStreams()->subscribeForVideoStream(E2E_ITEM));
    ASSERT_NE(receiverB, nullptr);
    ASSERT_NE(receiverC, nullptr);
    EXPECT_EQ(receiverB->documentWireId(), docB->internal()->documentWireId());
    EXPECT_NE(receiverC->documentWireId(), 0u);

    std::vector<int> lastNumbers{-1, -1};
    const auto pumpFor = [this](const std::function<bool()>& done) { return pump(done); };
    // Frame numbers repeat after 100, and a busy machine can make the
    // streamer serve each receiver's request on its own, so 45 rounds keep
    // every frame's number unique.
    const int rounds = 45;
    for (int frame = 0; frame < rounds; ++frame)
    {
      pullFrames(*this, pumpFor, {receiverB, receiverC}, lastNumbers, *creator);
      if (HasFatalFailure())
        return;
    }
    // Requests of both receivers that wait together share one frame of the
    // streamer, so it made at most one frame per round of each. A request
    // that reaches the server while the last frame is still being handed to
    // the other receiver is served that frame too, so a round can pass with
    // no new frame; the streamer is still asked again and again.
    EXPECT_GE(creator->requests, rounds / 2);
    EXPECT_LE(creator->requests, 2 * rounds);

    // The streamer withdraws: both receivers stop, a waiting request fails.
    auto waiting = receiverB->requestFrame();
    docA->videoStreams()->removeVideoStreamCreator(E2E_ITEM);
    EXPECT_EQ(creator->stops, 1);
    ASSERT_TRUE(pump([&] {
      Streams::StreamState stateB = Streams::RECEIVING;
      Streams::StreamState stateC = Streams::RECEIVING;
      return knows(*docB, &stateB) && knows(*docC, &stateC) && stateB == Streams::INACTIVE &&
             stateC == Streams::INACTIVE && waiting.isReady();
    }));
    // Either the server's stop or its stream error ends the request.
    EXPECT_FALSE(waiting.hasValue() && waiting.value() != nullptr && VideoTest::frameNumber(*waiting.value()) < 0);
    EXPECT_NE(eventsB.find(std::string("stopped:") + E2E_ITEM), std::string::npos) << eventsB;

    // C only watched: it never sent a node-sync message on stream 2.
    for (const auto& [type, count] : c->internal()->statistics()->sentCounts())
      EXPECT_FALSE(uint32_t(type) < 300 && count > 0) << "C sent " << Tandel::messageTypeName(type);
  }

  // A reload of the document while an item streams writes the tree again to
  // every connection, the streamer's too: the streamer keeps streaming and
  // the receiver keeps getting frames (its own stream is not announced back
  // to the streamer, which would refuse it as a second streamer).
  TEST_P(VideoEndToEnd, ReloadKeepsTheStreamLive)
  {
    auto creator = std::make_shared<VideoTest::TestCreator>();
    docA->videoStreams()->setVideoStreamCreator(E2E_ITEM, creator);
    ASSERT_TRUE(pump([&] { return knows(*docB); }));
    auto receiverB =
      std::dynamic_pointer_cast<Tandel::VideoStreamReceiver>(docB->videoStreams()->subscribeForVideoStream(E2E_ITEM));
    ASSERT_NE(receiverB, nullptr);
    std::vector<int> lastNumbers{-1};
    const auto pumpFor = [this](const std::function<bool()>& done) { return pump(done); };
    pullFrames(*this, pumpFor, {receiverB}, lastNumbers, *creator);
    ASSERT_FALSE(HasFatalFailure());

    TestSupport::LogCapture log;
    const QString written = QStringLiteral("Wrote document %1").arg(QString::fromUtf8(documentId));
    auto disabled = docA->documentInfo()->disableAutoSave(QString(), Tandel::DocumentPasswordMain);
    ASSERT_TRUE(wait(disabled)) << failureText(disabled);
    auto reloaded = docA->documentInfo()->enableAutoSave(false, QString(), Tandel::DocumentPasswordMain);
    ASSERT_TRUE(wait(reloaded)) << failureText(reloaded);
    // Both connections were sent the reloaded tree.
    ASSERT_TRUE(pump([&] { return log.texts().filter(written).size() >= 2; }));
    // A's answers to what the reload sent it, and the server's reaction to
    // them, reach B before these flushes are answered.
    ASSERT_TRUE(flushAll({a.get(), a.get(), b.get()}));

    Streams::StreamState stateA = Streams::INACTIVE;
    Streams::StreamState stateB = Streams::INACTIVE;
    EXPECT_TRUE(knows(*docA, &stateA));
    EXPECT_EQ(stateA, Streams::STREAMING);
    EXPECT_TRUE(knows(*docB, &stateB));
    EXPECT_EQ(stateB, Streams::RECEIVING);
    EXPECT_EQ(creator->stops, 0);
    EXPECT_FALSE(log.contains(QStringLiteral("more than one streamer")));
    for (int frame = 0; frame < 3; ++frame)
    {
      pullFrames(*this, pumpFor, {receiverB}, lastNumbers, *creator);
      ASSERT_FALSE(HasFatalFailure());
    }
  }

  TEST_P(VideoEndToEnd, ConnectionMakesOneVideoHandlerAndHandsItToItsDocuments)
  {
    auto handler = b->internal()->videoStreamHandler();
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->connectionId(), b->internal()->connectionId());
    EXPECT_EQ(handler->protocolVersion(), b->internal()->protocolVersion());
    EXPECT_EQ(b->internal()->transport()->receiver(6), handler.get());
    EXPECT_EQ(docB->internal()->link()->videoStreamHandler(), handler);
    EXPECT_EQ(docB->videoStreams()->documentWireId(), docB->internal()->documentWireId());
    EXPECT_NE(docB->videoStreams()->documentWireId(), 0u);
  }

  TEST_P(VideoEndToEnd, ReconnectKeepsTheHandlerAndTheDocumentsStreams)
  {
    VideoCutRelay relay(f.port());
    QUrl url = serverUrl();
    url.setPort(relay.port());
    auto manager = addManager();
    auto d = manager->openConnection(url, false, token);
    opened.push_back(d);
    ASSERT_TRUE(pump([&] { return d->state() == ConnectionStateConnected; }));
    d->internal()->setReconnectDelay(20);
    auto docD = subscribe(*d, documentId);
    ASSERT_TRUE(docD);
    auto creator = std::make_shared<VideoTest::TestCreator>();
    docA->videoStreams()->setVideoStreamCreator(E2E_ITEM, creator);
    ASSERT_TRUE(pump([&] { return knows(*docD); }));
    auto receiver =
      std::dynamic_pointer_cast<Tandel::VideoStreamReceiver>(docD->videoStreams()->subscribeForVideoStream(E2E_ITEM));
    ASSERT_NE(receiver, nullptr);
    std::vector<int> lastNumbers{-1};
    const auto pumpFor = [this](const std::function<bool()>& done) { return pump(done); };
    pullFrames(*this, pumpFor, {receiver}, lastNumbers, *creator);

    const auto handler = d->internal()->videoStreamHandler();
    const auto streams = docD->videoStreams();
    ASSERT_NE(handler, nullptr);
    relay.cut();
    ASSERT_TRUE(pump([&] { return d->state() != ConnectionStateConnected; }));
    ASSERT_TRUE(pump([&] { return d->state() == ConnectionStateConnected && relay.accepted == 2; }));
    EXPECT_EQ(d->internal()->videoStreamHandler(), handler);
    EXPECT_EQ(docD->videoStreams(), streams);
    EXPECT_EQ(d->internal()->transport()->receiver(6), handler.get());
    // The receiver made before the cut goes on pulling frames.
    pullFrames(*this, pumpFor, {receiver}, lastNumbers, *creator);
    EXPECT_GE(lastNumbers[0], 1);
    docD.reset();
  }

  // A crafted server end: what our server never sends still reaches the
  // client's handler, which finds documents by wire id through the
  // connection's document handler and stops the connection on bytes it
  // cannot read.
  TEST_P(VideoEndToEnd, ClientHandlerFindsDocumentsByWireIdAndStopsOnUnreadableBytes)
  {
    std::shared_ptr<Brisko::TransportManager> serverEnd;
    auto e = openInProcess(*addManager(), token, &serverEnd);
    auto docE = subscribe(*e, documentId);
    ASSERT_TRUE(docE);
    const uint32_t wireId = docE->internal()->documentWireId();
    ASSERT_NE(wireId, 0u);
    TestSupport::LogCapture log;

    Tandel::MessageVideoStreamStop stop;
    stop.documentWireId = 999;
    stop.nodeId = "nobody";
    serverEnd->addDataToWriteStream(6, VideoTest::chunkOf(stop));
    ASSERT_TRUE(pump([&] {
      return log.contains(Torvik::Trace::ERROR,
                          QStringLiteral("Tandel::ClientVideoStreamHandler::documentVideoStreamsByWireId "
                                         "Can't get document connection for document with wire id 999"));
    }));

    Tandel::MessageVideoStreamStart start;
    start.documentWireId = wireId;
    start.nodeId = "crafted";
    start.streamInfo = "from a crafted peer";
    // Received actions wait for the connection's next update: Qt events
    // alone deliver the chunk but run nothing.
    auto handler = e->internal()->videoStreamHandler();
    ASSERT_NE(handler, nullptr);
    serverEnd->addDataToWriteStream(6, VideoTest::chunkOf(start));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return handler->pendingActionCount() == 1; }));
    EXPECT_FALSE(docE->videoStreams()->streamState("crafted", nullptr));
    serverEnd->addDataToWriteStream(6, VideoTest::chunkOf(start));
    ASSERT_TRUE(pump([&] {
      return log.contains(
        QStringLiteral("Tandel::ClientVideoStreamHandler::documentVideoStreamsByWireId # Got pointer for "
                       "the document wireId %1")
          .arg(wireId));
    }));
    EXPECT_EQ(docE->videoStreams()->streamInfo("crafted"), "from a crafted peer");
    EXPECT_EQ(e->state(), ConnectionStateConnected);

    serverEnd->addDataToWriteStream(6, CodecTest::hex("5d020000 00000000"));
    ASSERT_TRUE(pump([&] { return e->state() != ConnectionStateConnected; }));
    EXPECT_EQ(e->internal()->errorText(),
              QStringLiteral("Early problem in video handler: ActionFactory::addActionsToList # Missing factory"));
    docE.reset();
  }

  INSTANTIATE_TEST_SUITE_P(Storage, VideoEndToEnd, ::testing::Values(TandelTest::ServerStorage::Files),
                           storageTestName);
} // namespace

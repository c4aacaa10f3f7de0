// Sessions on 127.0.0.1: the handshake in both roles against an independent
// python3 peer, versions, lines, pings, the writer's pieces and time-outs.
#include "SessionTestSupport.hpp"

#include <Async/Future.hpp>
#include <Torvik/secrets/SecretStore.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

using namespace SessionTest;

namespace
{
  /// Restores the session settings a test shortened.
  struct SettingsGuard
  {
    ~SettingsGuard()
    {
      Wendrel::SessionSettings::setPingIdleSeconds(5.0);
      Wendrel::SessionSettings::setPingTimeoutSeconds(10.0);
      Wendrel::SessionSettings::setHandshakeTimeoutSeconds(10.0);
      Wendrel::SessionSettings::setRetrySeconds(3.0);
    }
  };
}

// The accepting end against the python outgoing end: the right key and word
// get "ok" and a pong; anything else "Wrong username or password".
TEST(Session, AcceptingEndAgainstPython)
{
  struct Case
  {
    const char* name;
    QStringList extra;
    const char* reply;
    const char* version;
  } cases[] = {
    {"right key", {}, "reply ok", "2.14.5"},
    {"old peer without banner", {"--old"}, "reply ok", "1.9.0"},
    {"wrong key", {"--key", "00112233445566778899"}, "reply Wrong username or password", "2.14.5"},
    {"wrong user", {"--user", "other"}, "reply Wrong username or password", "2.14.5"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    AcceptingEnd end;
    Child python("/usr/bin/python3", QStringList{script(), "connect", QString::number(end.port)} + c.extra);
    EXPECT_EQ(python.waitFor("banner"), QByteArray("banner Brimwork 2.14.5"));
    EXPECT_EQ(python.waitFor("reply"), QByteArray(c.reply));
    auto session = end.session(0);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->remoteVersion(), QString::fromLatin1(c.version));
    if (QByteArray(c.reply) != "reply ok")
    {
      EXPECT_TRUE(TestSupport::waitUntil([&] { return !session->isRunning(); }));
      EXPECT_EQ(session->connects.load(), 0);
      continue;
    }
    EXPECT_EQ(python.waitFor("answer"), QByteArray("answer pong 42"));
    if (c.extra.contains("--old"))
      continue;
    ASSERT_TRUE(TestSupport::waitUntil([&] { return session->lines().contains("done"); }));
    ASSERT_EQ(session->maps().size(), 1);
    const QMap<QString, QString> expected{{"a", "1"}, {"b", "x\ny"}};
    EXPECT_EQ(session->maps()[0], expected);
  }
}

// The outgoing end against the python accepting end: it sends its banner, the
// word and the right answer; a wrong key on the other side is reported.
TEST(Session, OutgoingEndAgainstPython)
{
  struct Case
  {
    const char* name;
    QStringList extra;
    const char* verdict;
  } cases[] = {
    {"same key", {}, "verdict ok"},
    {"other key", {"--key", "00112233445566778899"}, "verdict wrong"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    TestSupport::LogCapture log;
    const int port = Torvik::TCPServerSocket::randomOpenTCPPort();
    Child python("/usr/bin/python3", QStringList{script(), "accept", QString::number(port)} + c.extra);
    ASSERT_EQ(python.waitFor("listening"), QByteArray("listening"));
    auto connection = Wendrel::makeConnection<Recorder>(nullptr, false);
    connection->connectToHost("127.0.0.1", port);
    EXPECT_EQ(python.waitFor("peer-banner"), QByteArray("peer-banner Brimwork 2.14.5"));
    EXPECT_EQ(python.waitFor("user"), QByteArray("user wlink"));
    EXPECT_EQ(python.waitFor("verdict"), QByteArray(c.verdict));
    if (QByteArray(c.verdict) == "verdict ok")
    {
      EXPECT_EQ(python.waitFor("first"), QByteArray("first ping initialized"));
      EXPECT_EQ(connection->connects.load(), 1);
    }
    else
    {
      EXPECT_TRUE(TestSupport::waitUntil(
        [&] { return log.contains("Remote host sent handshake error: Wrong username or password"); }));
      EXPECT_EQ(connection->connects.load(), 0);
    }
    connection->stop();
    connection->waitEnd(0);
  }
}

// Banners: which match, what they record, and when bundles may be framed.
TEST(Session, BannersAndVersionRules)
{
  struct Case
  {
    const char* banner;
    bool matches;
    int major, minor, patch;
    const char* suffix;
    const char* text;
  } cases[] = {
    {"Brimwork 1.9.0", true, 1, 9, 0, "", "1.9.0"},
    {"Brimwork 1.9.1", true, 1, 9, 1, "", "1.9.1"},
    {"Brimwork 2.3.1-abc", true, 2, 3, 1, "abc", "2.3.1-abc"},
    {"Brimwork 3.0.0", false, 0, 0, 0, "", ""},
    {"Brimwork 2.1", false, 0, 0, 0, "", ""},
    {"Brimwork 2.1.0-", false, 0, 0, 0, "", ""},
  };
  Wendrel::FinalConnection<Recorder> probe(nullptr, false);
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.banner);
    int major = 0, minor = 0, patch = 0;
    QString suffix;
    ASSERT_EQ(Wendrel::ConnectionThread::parseBanner(c.banner, major, minor, patch, suffix), c.matches);
    if (!c.matches)
      continue;
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(patch, c.patch);
    EXPECT_EQ(suffix, QString(c.suffix));
    probe.setRemoteVersion(major, minor, patch, suffix);
    EXPECT_EQ(probe.remoteVersion(), QString(c.text));
  }
  struct Rule
  {
    int major, minor, patch;
    const char* suffix;
    bool supported;
  } rules[] = {
    {2, 0, 3, "xnellx", false}, {2, 0, 4, "nell", true}, {2, 1, 9, "", false},
    {2, 2, 0, "", true},        {2, 14, 5, "", true},    {1, 99, 9, "nell", false},
  };
  for (const Rule& r : rules)
  {
    probe.setRemoteVersion(r.major, r.minor, r.patch, r.suffix);
    EXPECT_EQ(probe.isWendrel15Supported(), r.supported) << probe.remoteVersion().toStdString();
  }
}

// Both map forms, byte for byte; the binary body is the one python builds.
TEST(Session, MapForms)
{
  Wendrel::FinalConnection<Recorder> probe(nullptr, false);
  const QMap<QString, QString> map{{"a", "1"}, {"b", "x\ny"}};
  probe.setRemoteVersion(1, 9, 0, {});
  EXPECT_EQ(probe.buildMapBuffer("set", map), QByteArray("set 2\na\n1\nb\nxy\n"));
  probe.setRemoteVersion(1, 9, 1, {});
  Child python("/usr/bin/python3", {script(), "map"});
  const QByteArray body = QByteArray::fromHex(python.waitFor(""));
  ASSERT_EQ(body.size(), 40);
  EXPECT_EQ(probe.buildMapBuffer("set", map).toHex().toStdString(),
            (QByteArray("set 2\n") + body).toHex().toStdString());
}

// Lines end at CR or LF; blank lines vanish; a ping is answered with a pong.
TEST(Session, LinesAndPings)
{
  AcceptingEnd end;
  RawPeer peer;
  ASSERT_TRUE(peer.connect(end.port));
  ASSERT_EQ(peer.handshake(), QByteArray("ok"));
  EXPECT_EQ(peer.line(), QByteArray("ping initialized"));
  peer.send("a\r\n\r\nb\nping 42\nping\npong abc\nlast\n");
  EXPECT_EQ(peer.line(), QByteArray("pong 42"));
  EXPECT_EQ(peer.line(), QByteArray("pong"));
  auto session = end.session(0);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return session->lines().contains("last"); }));
  EXPECT_EQ(session->lines(), (QStringList{"a", "b", "last"}));
  EXPECT_TRUE(session->isPongSeen());
}

// One 40000-byte entry goes out as pieces of 16384, 16384 and 7232 bytes.
TEST(Session, WriterPieces)
{
  AcceptingEnd end;
  RawPeer peer;
  ASSERT_TRUE(peer.connect(end.port));
  ASSERT_EQ(peer.handshake(), QByteArray("ok"));
  // The initial ping is queued once the session is connected: take it first.
  EXPECT_EQ(peer.line(), QByteArray("ping initialized"));
  auto session = end.session(0);
  session->writeBufferData(QByteArray(40000, 'z'), "data");
  ASSERT_TRUE(TestSupport::waitUntil([&] { return session->pieces().size() == 3; }));
  EXPECT_EQ(session->pieces(), (QList<int>{16384, 16384, 7232}));
  EXPECT_EQ(peer.read(40000), QByteArray(40000, 'z'));
}

// A peer that answered one ping and then falls silent is dropped by the
// writer's ping time-out; a peer that says nothing during the handshake by
// the handshake time-out.
TEST(Session, SilentPeersAreDropped)
{
  SettingsGuard restore;
  TestSupport::LogCapture log;
  Wendrel::SessionSettings::setPingIdleSeconds(0.2);
  Wendrel::SessionSettings::setPingTimeoutSeconds(0.6);
  Wendrel::SessionSettings::setHandshakeTimeoutSeconds(0.5);
  AcceptingEnd end;
  RawPeer answered;
  ASSERT_TRUE(answered.connect(end.port));
  ASSERT_EQ(answered.handshake(), QByteArray("ok"));
  EXPECT_EQ(answered.line(), QByteArray("ping initialized"));
  answered.send("pong initialized\n");
  EXPECT_EQ(answered.line(), QByteArray("ping"));
  EXPECT_TRUE(answered.closedByPeer());
  auto first = end.session(0);
  EXPECT_TRUE(TestSupport::waitUntil([&] { return first->disconnects.load() == 1; }));
  EXPECT_TRUE(log.contains("Ping timeout, disconnecting"));

  RawPeer silent;
  ASSERT_TRUE(silent.connect(end.port));
  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_TRUE(log.contains("handshake timed out"));
  EXPECT_EQ(end.session(1)->connects.load(), 0);
}

// Texts queued before the first session go out right after the handshake,
// behind the initial ping, in order; a refused connection attempt is retried.
TEST(Session, QueuedBeforeConnectingAndRetries)
{
  SettingsGuard restore;
  Wendrel::SessionSettings::setRetrySeconds(0.1);
  const int port = Torvik::TCPServerSocket::randomOpenTCPPort();
  auto connection = Wendrel::makeConnection<Recorder>(nullptr, false);
  connection->queue("one\n");
  connection->queue("two\n");
  connection->connectToHost("127.0.0.1", port);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return connection->failures.load() >= 2; }));
  Torvik::TCPServerSocket server;
  ASSERT_EQ(server.open("127.0.0.1", port, 4), 0);
  ASSERT_TRUE(server.isPendingConnection(20000000));
  std::unique_ptr<Torvik::TCPSocket> accepted(server.accept());
  ASSERT_TRUE(accepted);
  // Play the accepting end by hand with a fixed challenge.
  const QByteArray challenge(64, '\x5a');
  const QByteArray banner = QByteArray(Wendrel::ConnectionThread::BANNER) + "\n";
  accepted->write(banner.constData(), banner.size());
  accepted->write(challenge.constData(), 64);
  QByteArray received;
  char c = 0;
  while (received.count('\n') < 2 && accepted->read(&c, 1, true) == 1)
    received.append(c);
  EXPECT_EQ(received, banner + "wlink\n");
  QByteArray answer(16, '\0');
  ASSERT_EQ(accepted->read(answer.data(), 16, true), 16);
  QCryptographicHash hash(QCryptographicHash::Md5);
  hash.addData(challenge.left(32) + Wendrel::SessionSettings::peerKey() + challenge.mid(32));
  EXPECT_EQ(answer, hash.result());
  accepted->write("ok\n", 3);
  const QByteArray expected = "ping initialized\none\ntwo\n";
  QByteArray after(expected.size(), '\0');
  ASSERT_EQ(accepted->read(after.data(), after.size(), true), after.size());
  EXPECT_EQ(after, expected);
  connection->stop();
  connection->waitEnd(0);
}

// Batches go out as one entry "wendrel2 N" and the bundles, to peers that
// can read them; to a connected peer without version-2 support nothing goes.
TEST(Session, BatchFraming)
{
  AcceptingEnd end;
  RawPeer peer;
  ASSERT_TRUE(peer.connect(end.port));
  ASSERT_EQ(peer.handshake(), QByteArray("ok"));
  EXPECT_EQ(peer.line(), QByteArray("ping initialized"));
  auto session = end.session(0);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return session->isConnected(); }));
  std::vector<Wendrel::Bundle> three;
  for (uint32_t i = 1; i <= 3; ++i)
  {
    QByteArray bytes(16, '\0');
    const uint32_t words[4] = {4, 7, i, 0};
    memcpy(bytes.data(), words, 16);
    three.emplace_back(bytes + QByteArray(4, char('a' + i)));
  }
  Wendrel::Wendrel1Connection link(session);
  session->setRemoteVersion(2, 1, 0, {});
  link.send(three);
  EXPECT_EQ(session->bufferedDataSize(), 0);
  session->setRemoteVersion(2, 0, 4, "xnellx");
  link.send(three);
  session->queue("after\n");
  QByteArray expected = "wendrel2 3\n";
  for (const auto& b : three)
    expected += b.packet();
  EXPECT_EQ(peer.read(expected.size()).toHex().toStdString(), expected.toHex().toStdString());
  EXPECT_EQ(peer.line(), QByteArray("after"));
}

// The peer key comes from the secret store when it holds 10 bytes; anything
// else keeps the current key.
TEST(Session, PeerKeyFromSecretStore)
{
  const QByteArray standard = Wendrel::SessionSettings::peerKey();
  struct Case
  {
    const char* name;
    const char* stored; // null: nothing stored
    bool loaded;
    QByteArray key;
  } cases[] = {
    {"ten bytes", "30313233343536373839", true, "0123456789"},
    {"too short", "3031", false, standard},
    {"not hex", "zz", false, standard},
    {"absent", nullptr, false, standard},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto store = Torvik::SecretStore::createInMemoryStore();
    if (c.stored)
      store->writeSecret("peer key", Wendrel::SessionSettings::PEER_KEY_SECRET, c.stored).get();
    EXPECT_EQ(Wendrel::SessionSettings::loadPeerKey(*store), c.loaded);
    EXPECT_EQ(Wendrel::SessionSettings::peerKey(), c.key);
    Wendrel::SessionSettings::setPeerKey(standard);
  }
  EXPECT_FALSE(Wendrel::SessionSettings::setPeerKey("short"));
}

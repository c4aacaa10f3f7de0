// Hostile announcements after a good handshake: each is refused, its session
// ends, nothing large is allocated (the sanitizer build caps allocations), and
// a second session on the same accepting end goes on.
#include "SessionTestSupport.hpp"

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

using namespace SessionTest;

TEST(HostileInput, RefusedWhileAnotherSessionGoesOn)
{
  struct Case
  {
    const char* kind;
    const char* logged;
  } cases[] = {
    {"negative-count", "refused a batch of -1 bundles"},
    {"huge-count", "refused a batch of 2000000000 bundles"},
    {"huge-bundle", "refused a bundle of 4294967280 payload bytes"},
    {"long-line", "line longer than the limit"},
    {"short-map", "binary map length out of range"},
    {"huge-map", "binary map length out of range"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.kind);
    TestSupport::LogCapture log;
    AcceptingEnd end;
    RawPeer good;
    ASSERT_TRUE(good.connect(end.port));
    ASSERT_EQ(good.handshake(), QByteArray("ok"));
    EXPECT_EQ(good.line(), QByteArray("ping initialized"));

    Child hostile("/usr/bin/python3", {script(), "hostile", QString::number(end.port), c.kind});
    EXPECT_EQ(hostile.waitFor("sent"), QByteArray("sent"));
    EXPECT_EQ(hostile.waitFor("closed"), QByteArray("closed"));
    EXPECT_TRUE(log.contains(c.logged));
    auto hostileSession = end.session(1);
    EXPECT_TRUE(TestSupport::waitUntil([&] { return hostileSession->disconnects.load() == 1; }));

    // The first session still answers.
    good.send("ping 9\n");
    EXPECT_EQ(good.line(), QByteArray("pong 9"));
    EXPECT_TRUE(end.session(0)->isConnected());
  }
}

// A well-formed batch is read whole: "wendrel2 0" counts as a batch, a bad
// count word is not a batch at all.
TEST(HostileInput, BatchLines)
{
  AcceptingEnd end;
  RawPeer peer;
  ASSERT_TRUE(peer.connect(end.port));
  ASSERT_EQ(peer.handshake(), QByteArray("ok"));
  QByteArray bundle(16, '\0');
  const uint32_t words[4] = {4, 9, 1, 0};
  memcpy(bundle.data(), words, 16);
  bundle += QByteArray(4, '\x01');
  peer.send("wendrel2 0\nwendrel2 x\nWendrel2 1\nwendrel22\nwendrel2 2\n" + bundle + bundle + "end\n");
  auto session = end.session(0);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return session->lines().contains("end"); }));
  EXPECT_EQ(session->lines(), (QStringList{"wendrel2 x", "Wendrel2 1", "wendrel22", "end"}));
  EXPECT_EQ(session->bundles.load(), 2u);
}

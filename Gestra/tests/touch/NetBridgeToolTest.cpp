// Two processes on 127.0.0.1: gestra-netbridge serve and watch. Samples
// arrive with local ids, a silent source's sample is repeated for 20 passes
// and then no more, the client falls back to version 0 after its read
// time-out, and standby closes the listening socket 4 to 8 s after the last
// sample.
#include <Gestra/touch/SampleData.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/net/TCPSocket.hpp>

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace
{
  /// A started tool whose output lines (log lines left out) are collected.
  class ToolProcess
  {
  public:
    explicit ToolProcess(const QStringList& args)
    {
      process.setProcessChannelMode(QProcess::SeparateChannels);
      process.start(QStringLiteral(GESTRA_NETBRIDGE_TOOL), args);
      EXPECT_TRUE(process.waitForStarted(10000));
    }
    ~ToolProcess()
    {
      process.closeWriteChannel();
      if (!process.waitForFinished(10000))
        process.kill();
      process.waitForFinished(2000);
    }
    /// Waits until a line that satisfies `match` arrives; returns it, or empty.
    QString waitForLine(const std::function<bool(const QString&)>& match, int timeoutMs = 15000)
    {
      QElapsedTimer timer;
      timer.start();
      for (;;)
      {
        while (process.canReadLine())
        {
          const QString line = QString::fromUtf8(process.readLine()).trimmed();
          if (line.isEmpty() || line.startsWith('['))
            continue;
          lines.push_back(line);
          if (match(line))
            return line;
        }
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0 || process.state() == QProcess::NotRunning)
          return QString();
        process.waitForReadyRead(int(std::min<qint64>(left, 100)));
      }
    }
    QString waitForLine(const QString& text, int timeoutMs = 15000)
    {
      return waitForLine([&](const QString& line) { return line == text; }, timeoutMs);
    }

    QProcess process;
    QStringList lines;
  };

  int toolTestPort() { return Torvik::TCPServerSocket::randomOpenTCPPort(); }
} // namespace

// Samples of another process arrive with local ids; when the source falls
// silent its last sample is repeated for 20 passes, then nothing comes.
TEST(NetBridgeToolTest, SamplesThenTwentyRepeatsThenNothing)
{
  const int port = toolTestPort();
  ToolProcess serve({"serve", QString::number(port), "--samples", "200", "--rate", "100", "--no-standby"});
  ASSERT_FALSE(serve.waitForLine("listening").isEmpty());
  ToolProcess watch({"watch", "127.0.0.1:" + QString::number(port)});
  int nones = 0;
  ASSERT_FALSE(watch.waitForLine([&](const QString& line) { return line == "none" && ++nones == 3; }).isEmpty())
    << watch.lines.join('\n').toStdString();

  QStringList ids;
  int news = 0, lastNew = -1;
  float lastX = -1;
  for (int n = 0; n < watch.lines.size(); ++n)
  {
    const QString& line = watch.lines[n];
    SCOPED_TRACE(line.toStdString());
    const QStringList words = line.split(' ');
    if (words[0] != "new")
      continue;
    ASSERT_EQ(words.size(), 4);
    QStringList lineIds;
    for (int i = 2; i < 4; ++i)
    {
      const QString id = words[i].section('@', 0, 0);
      EXPECT_NE(id, "1001");
      EXPECT_NE(id, "1002");
      lineIds << id;
    }
    const float x = words[2].section('@', 1).section(',', 0, 0).toFloat();
    EXPECT_GT(x, lastX) << "samples come in order";
    lastX = x;
    if (ids.isEmpty())
      ids = lineIds;
    EXPECT_EQ(lineIds, ids) << "the mapping stays while samples flow";
    ++news;
    lastNew = n;
  }
  EXPECT_GT(news, 10);
  ASSERT_FALSE(ids.isEmpty());
  EXPECT_NE(ids[0], ids[1]);
  // After the last sample: 20 repeats of it, then nothing.
  const QStringList after = watch.lines.mid(lastNew + 1);
  ASSERT_GE(after.size(), 23) << watch.lines.join('\n').toStdString();
  const QString repeatLine = "repeat " + watch.lines[lastNew].section(' ', 1, 1);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(after[i], repeatLine) << i;
  for (int i = 20; i < after.size(); ++i)
    EXPECT_EQ(after[i], "none") << i;
}

// A server that never answers the handshake request: after the shortened
// read time-out the watcher reconnects without handshake and takes the
// version-0 samples it is then sent.
TEST(NetBridgeToolTest, FallsBackToVersionZero)
{
  Torvik::TCPServerSocket listener;
  const int port = toolTestPort();
  ASSERT_EQ(listener.open("127.0.0.1", port, 3), 0);
  ToolProcess watch({"watch", "127.0.0.1:" + QString::number(port), "--read-timeout-ms", "300"});
  const auto accept = [&] {
    EXPECT_TRUE(listener.isPendingConnection(10000000u));
    return std::unique_ptr<Torvik::TCPSocket>(listener.accept());
  };
  auto first = accept();
  ASSERT_TRUE(first);
  Torvik::BinaryData in;
  ASSERT_TRUE(in.read(*first, 10000));
  EXPECT_EQ(QByteArray(in.data(), int(in.total())).toHex(), QByteArray("2c69000003020000"));
  auto second = accept();
  ASSERT_TRUE(second);
  ASSERT_TRUE(in.read(*second, 10000));
  EXPECT_EQ(QByteArray(in.data(), int(in.total())).toHex(), QByteArray("2c690000700000002c69000001000000"));

  Gestra::SampleData sample;
  sample.index = 5;
  sample.fingers.resize(1);
  sample.fingers[0].id = 77;
  sample.fingers[0].handId = -1;
  sample.fingers[0].location = {5, 6};
  Torvik::BinaryData out;
  out.writeInt32(0x71);
  sample.write(&out, 0);
  ASSERT_TRUE(out.write(*second));
  const QString line = watch.waitForLine([](const QString& l) { return l.startsWith("new "); });
  ASSERT_FALSE(line.isEmpty()) << watch.lines.join('\n').toStdString();
  const QStringList words = line.split(' ');
  ASSERT_EQ(words.size(), 3);
  EXPECT_TRUE(words[2].endsWith("@5,6")) << line.toStdString();
  EXPECT_NE(words[2].section('@', 0, 0), "77");
}

// With standby on, the listening socket closes 4 to 8 s after the last sample.
TEST(NetBridgeToolTest, StandbyClosesTheListeningSocket)
{
  const int port = toolTestPort();
  ToolProcess serve({"serve", QString::number(port), "--samples", "20", "--rate", "100"});
  ASSERT_FALSE(serve.waitForLine("listening").isEmpty());
  ASSERT_FALSE(serve.waitForLine("silent").isEmpty());
  QElapsedTimer timer;
  timer.start();
  ASSERT_FALSE(serve.waitForLine("standby", 12000).isEmpty()) << serve.lines.join('\n').toStdString();
  const qint64 elapsed = timer.elapsed();
  EXPECT_GE(elapsed, 3800);
  // The server looks for new samples every 4 s, so standby comes about 8 s
  // after the first look, here some 7.8 s after "silent". The tool's threads
  // may be held up on a loaded machine: the bound leaves room for that and
  // stays below what a third look (12 s) would take.
  EXPECT_LE(elapsed, 10500);
  Torvik::TCPSocket client;
  EXPECT_NE(client.open("127.0.0.1", port), 0) << "nobody listens in standby";
}

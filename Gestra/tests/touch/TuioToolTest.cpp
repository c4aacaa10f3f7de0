// Two processes over UDP on 127.0.0.1: gestra-tuio send seen by liblo's
// oscdump, and by gestra-tuio listen.
#include <Torvik/net/UDPSocket.hpp>

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <functional>

namespace
{
  /// A started program whose output lines (log lines left out) are collected.
  class TuioToolProcess
  {
  public:
    /// Our tools end when their standard input closes; other programs are terminated.
    TuioToolProcess(const QString& program, const QStringList& args, bool endsWithInput = true)
      : endsWithInput(endsWithInput)
    {
      process.start(program, args);
      EXPECT_TRUE(process.waitForStarted(10000)) << program.toStdString();
    }
    ~TuioToolProcess()
    {
      process.closeWriteChannel();
      if (!endsWithInput)
        process.terminate();
      if (!process.waitForFinished(5000))
        process.kill();
      process.waitForFinished(2000);
    }
    bool waitFor(const std::function<bool(const QStringList&)>& done, int timeoutMs = 15000)
    {
      QElapsedTimer timer;
      timer.start();
      for (;;)
      {
        while (process.canReadLine())
        {
          const QString line = QString::fromUtf8(process.readLine()).trimmed();
          if (!line.isEmpty() && !line.startsWith('['))
            lines.push_back(line);
        }
        if (done(lines))
          return true;
        if (timer.elapsed() > timeoutMs || process.state() == QProcess::NotRunning)
          return false;
        process.waitForReadyRead(100);
      }
    }

    bool endsWithInput;
    QProcess process;
    QStringList lines;
  };
} // namespace

// oscdump shows the writer's bundles: ALIVE, one SET per finger and FSEQ,
// then the empty object bundle, each under one time tag.
TEST(TuioToolTest, OscdumpShowsTheWritersBundles)
{
  const QString oscdump = QStandardPaths::findExecutable(QStringLiteral("oscdump"));
  ASSERT_FALSE(oscdump.isEmpty()) << "oscdump (liblo-tools) is needed";
  const int port = Torvik::UDPSocket::randomOpenUDPPort();
  TuioToolProcess dump(oscdump, {"-L", QString::number(port)}, false);
  // The sender runs until the dump shows a whole frame, so a late bind of oscdump loses nothing that matters.
  TuioToolProcess send(QStringLiteral(GESTRA_TUIO_TOOL),
                       {"send", "127.0.0.1:" + QString::number(port), "--fingers", "2"});
  int frameStart = -1;
  ASSERT_TRUE(dump.waitFor([&](const QStringList& lines) {
    for (int i = 0; i + 5 < lines.size(); ++i)
    {
      if (!lines[i].endsWith("/tuio/2Dcur sii \"alive\" 1001 1002"))
        continue;
      frameStart = i;
      return true;
    }
    return false;
  }))
    << dump.lines.join('\n').toStdString();
  const QStringList frame = dump.lines.mid(frameStart, 6);
  const QString tag = frame[0].section(' ', 0, 0);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(frame[i].section(' ', 0, 0), tag) << "one bundle, one time tag";
  EXPECT_TRUE(frame[1].contains("/tuio/2Dcur sifffff \"set\" 1001 ")) << frame[1].toStdString();
  EXPECT_TRUE(frame[2].contains("/tuio/2Dcur sifffff \"set\" 1002 ")) << frame[2].toStdString();
  EXPECT_TRUE(frame[3].contains("/tuio/2Dcur si \"fseq\" ")) << frame[3].toStdString();
  EXPECT_TRUE(frame[4].endsWith("/tuio/2Dobj s \"alive\"")) << frame[4].toStdString();
  EXPECT_EQ(frame[5].section(' ', 1), "/tuio/2Dobj si \"fseq\" " + frame[3].section(' ', -1));
}

// A listening tracker in another process turns the sent fingers into samples.
TEST(TuioToolTest, SendToListen)
{
  const int port = Torvik::UDPSocket::randomOpenUDPPort();
  TuioToolProcess listen(QStringLiteral(GESTRA_TUIO_TOOL), {"listen", QString::number(port)});
  TuioToolProcess send(QStringLiteral(GESTRA_TUIO_TOOL),
                       {"send", "127.0.0.1:" + QString::number(port), "--fingers", "3"});
  QString found;
  ASSERT_TRUE(listen.waitFor([&](const QStringList& lines) {
    for (const QString& line : lines)
      if (line.split(' ').size() == 5 && line.endsWith(" markers"))
        found = line;
    return !found.isEmpty();
  }))
    << listen.lines.join('\n').toStdString();
  const QStringList words = found.split(' ');
  for (int i = 1; i <= 3; ++i)
  {
    SCOPED_TRACE(words[i].toStdString());
    const float x = words[i].section('@', 1).section(',', 0, 0).toFloat();
    const float y = words[i].section(',', 1).toFloat();
    EXPECT_GE(x, 100 + 50 * (i - 1) - 0.5f);
    EXPECT_LE(x, 600 + 50 * (i - 1) + 0.5f);
    EXPECT_NEAR(y, 200 + 10 * (i - 1), 0.05);
  }
}

// SessionTestSupport.hpp - the pieces the session tests share: a connection
// that records what it reads, an accepting end on 127.0.0.1, a raw outgoing
// peer and child processes with line-by-line output.
#pragma once

#include <Wendrel/BundleController.hpp>
#include <Wendrel/ConnectionThread.hpp>
#include <Wendrel/FinalConnection.hpp>
#include <Wendrel/SessionSettings.hpp>
#include <Wendrel/Wendrel1Connection.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/net/TCPSocket.hpp>

#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SessionTest
{
  /// Records lines, maps and written pieces; "set N" lines read a map.
  class Recorder : public Wendrel::ConnectionThread
  {
  public:
    Recorder(Torvik::TCPSocket* socket, bool accepted) : Wendrel::ConnectionThread(socket, accepted) {}
    ~Recorder() override
    {
      stop();
      waitEnd(0);
    }

    // Kept in standard containers of plain bytes: the recording thread and
    // the test thread share no implicitly shared Qt data.
    QStringList lines() const
    {
      std::lock_guard lock(mutex);
      QStringList out;
      for (const std::string& line : recorded)
        out << QString::fromStdString(line);
      return out;
    }
    QList<QMap<QString, QString>> maps() const
    {
      std::lock_guard lock(mutex);
      QList<QMap<QString, QString>> out;
      for (const auto& map : readMaps)
      {
        QMap<QString, QString> one;
        for (const auto& [key, value] : map)
          one.insert(QString::fromStdString(key), QString::fromStdString(value));
        out << one;
      }
      return out;
    }
    QList<int> pieces() const
    {
      std::lock_guard lock(mutex);
      return QList<int>(written.begin(), written.end());
    }

    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::atomic<int> failures{0};
    std::atomic<uint64_t> bundles{0};

    void eventProcess(const QByteArray& name, Torvik::BinaryData& data) override
    {
      if (name == "data-written")
      {
        QByteArray tag;
        data.readString(tag);
        const int length = data.readInt32();
        if (tag == "data")
        {
          std::lock_guard lock(mutex);
          written.push_back(length);
        }
      }
      Wendrel::ConnectionThread::eventProcess(name, data);
    }

  protected:
    bool parse(const QString& line) override
    {
      uint64_t received = 0;
      if (Wendrel::processWendrel2(nullptr, *this, line, &received))
      {
        bundles += received;
        return true;
      }
      if (line.startsWith(QLatin1String("set ")))
      {
        const auto map = readMap(line.mid(4).toInt());
        std::map<std::string, std::string> plain;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
          plain[it.key().toStdString()] = it.value().toStdString();
        std::lock_guard lock(mutex);
        readMaps.push_back(plain);
        recorded.push_back(line.toStdString());
        return true;
      }
      std::lock_guard lock(mutex);
      recorded.push_back(line.toStdString());
      return true;
    }
    void connected() override { ++connects; }
    void disconnected() override { ++disconnects; }
    void connectionFailed() override { ++failures; }

  private:
    mutable std::mutex mutex;
    std::vector<std::string> recorded;
    std::vector<std::map<std::string, std::string>> readMaps;
    std::vector<int> written;
  };

  /// Accepts connections on 127.0.0.1 and runs a Recorder for each.
  class AcceptingEnd
  {
  public:
    AcceptingEnd()
    {
      port = Torvik::TCPServerSocket::randomOpenTCPPort();
      server.open("127.0.0.1", port, 8);
      thread = std::thread([this] {
        while (!quit)
        {
          if (!server.isPendingConnection(50000))
            continue;
          Torvik::TCPSocket* socket = server.accept();
          if (!socket)
            continue;
          auto session = Wendrel::makeConnection<Recorder>(socket, true);
          {
            std::lock_guard lock(mutex);
            sessions.push_back(session);
          }
          session->run();
        }
      });
    }
    ~AcceptingEnd()
    {
      quit = true;
      thread.join();
      server.close();
    }
    std::shared_ptr<Recorder> session(size_t i)
    {
      std::shared_ptr<Recorder> found;
      TestSupport::waitUntil([&] {
        std::lock_guard lock(mutex);
        if (sessions.size() > i)
          found = sessions[i];
        return found != nullptr;
      });
      return found;
    }

    int port = 0;

  private:
    Torvik::TCPServerSocket server;
    std::atomic<bool> quit{false};
    std::thread thread;
    std::mutex mutex;
    std::vector<std::shared_ptr<Recorder>> sessions;
  };

  /// The outgoing end done by hand over a plain socket.
  class RawPeer
  {
  public:
    bool connect(int port) { return socket.open("127.0.0.1", port) == 0; }
    QByteArray line()
    {
      QByteArray out;
      char c = 0;
      while (socket.read(&c, 1, true) == 1)
      {
        if (c == '\n' || c == '\r')
        {
          if (!out.isEmpty())
            return out;
          continue;
        }
        out.append(c);
      }
      return out;
    }
    QByteArray read(int n)
    {
      QByteArray out(n, '\0');
      const int got = socket.read(out.data(), n, true);
      out.truncate(std::max(got, 0));
      return out;
    }
    void send(const QByteArray& bytes) { socket.write(bytes.constData(), bytes.size()); }
    /// Runs the outgoing role; returns the reply line.
    QByteArray handshake()
    {
      line();
      const QByteArray challenge = read(64);
      QCryptographicHash hash(QCryptographicHash::Md5);
      hash.addData(challenge.left(32));
      hash.addData(Wendrel::SessionSettings::peerKey());
      hash.addData(challenge.mid(32));
      send(QByteArray(Wendrel::ConnectionThread::BANNER) + "\n" + Wendrel::SessionSettings::LOGIN_WORD + "\n" +
           hash.result());
      return line();
    }
    /// True once the other end has closed the connection.
    bool closedByPeer()
    {
      char buffer[4096];
      for (;;)
      {
        const int n = socket.read(buffer, int(sizeof buffer), Torvik::TCPSocket::ReadWaitFirst);
        if (n <= 0)
          return true;
      }
    }
    Torvik::TCPSocket socket;
  };

  /// A child process whose standard output is read line by line.
  class Child
  {
  public:
    Child(const QString& program, const QStringList& arguments)
    {
      process.setProcessChannelMode(QProcess::SeparateChannels);
      process.start(program, arguments);
      process.waitForStarted(20000);
    }
    ~Child()
    {
      if (process.state() != QProcess::NotRunning)
      {
        process.kill();
        process.waitForFinished(20000);
      }
    }
    void send(const QByteArray& line)
    {
      process.write(line + "\n");
      process.waitForBytesWritten(20000);
    }
    /// Waits (at most 20 s) for a line that starts with `prefix`; the lines
    /// before it are kept in `seen`.
    QByteArray waitFor(const QByteArray& prefix)
    {
      QElapsedTimerLike deadline;
      for (;;)
      {
        while (process.canReadLine())
        {
          const QByteArray line = process.readLine().trimmed();
          seen << line;
          if (line.startsWith(prefix))
            return line;
        }
        if (deadline.expired() || (process.state() == QProcess::NotRunning && !process.canReadLine()))
          return {};
        process.waitForReadyRead(200);
      }
    }
    QList<QByteArray> seen;
    QProcess process;

  private:
    struct QElapsedTimerLike
    {
      std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
      bool expired() const { return std::chrono::steady_clock::now() - start > std::chrono::seconds(20); }
    };
  };

  inline QString script() { return QStringLiteral(WENDREL_TEST_SCRIPTS "/sync_peer.py"); }
}

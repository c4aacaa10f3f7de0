// Wendrel/ConnectionThread.hpp - one TCP session of the attribute-sync
// protocol, run on a thread of its own ("WendrelConn").
//
// It performs the handshake, reads the peer's lines and binary blocks, answers
// pings and hands every other line to `parse` (subclasses). All sending goes
// through its WriterThread. An accepted connection runs one session; an
// outgoing one connects, runs sessions and retries without end until stopped.
//
// Peer input is bounded: lines longer than the configured limit end the
// session, the handshake must finish within its time-out, and announced sizes
// beyond the limits are refused before anything is allocated
// (Wendrel/SessionSettings.hpp).
#pragma once

#include <Attrix/Node.hpp>
#include <Torvik/thread/Thread.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <cstdint>
#include <memory>

namespace Torvik
{
  class Mutex;
  class TCPSocket;
}

namespace Wendrel
{
  class WriterThread;

  class ConnectionThread : public Torvik::Thread,
                           public Attrix::Node,
                           public std::enable_shared_from_this<ConnectionThread>
  {
  public:
    /// This implementation's version banner.
    static constexpr const char* BANNER = "Brimwork 2.14.5";

    /// Takes the socket (null for an outgoing connection). Make connections
    /// through `makeConnection` (Wendrel/FinalConnection.hpp), which ends both
    /// threads before any subclass part is destroyed.
    ConnectionThread(Torvik::TCPSocket* socket, bool accepted);
    /// Logs an error when the writer thread still runs: by now the subclass
    /// parts that it delivers its events to are gone.
    ~ConnectionThread() override;

    void connectToHost(const QString& host, int port);
    virtual void stop();
    /// `stop`, then waits until the connection's thread and the writer's
    /// thread have ended (a thread does not wait for itself). Both threads
    /// call into the subclass, so this runs before any subclass part is
    /// destroyed: `FinalConnection` calls it from the most-derived destructor.
    void stopAndWait();

    // Reading, on the connection's thread.
    QString line();
    QByteArray readData(int n);
    bool readData(unsigned char* buffer, int n);
    QMap<QString, QString> readMap(int count);

    // Writing.
    bool writeData(const void* data, int n);
    bool puts(const QString& text);
    void queue(const QString& text);
    void writeBufferData(const QByteArray& data, const QByteArray& tag);
    void writeBuffer(const QString& text, const QByteArray& tag);
    void writeBuffer(const QList<QByteArray>& chunks, const QByteArray& tag);
    void ping(const QByteArray& payload = {});
    QByteArray buildMapBuffer(const QString& command, const QMap<QString, QString>& map) const;
    void writeMapBuffer(const QString& command, const QMap<QString, QString>& map);

    // Queries and settings.
    bool isConnected() const;
    QString hostName() const;
    int port() const;
    bool usePing() const;
    void setUsePing(bool usePing);
    bool isPingSupported() const;
    bool isPongSeen() const;
    double timeoutSeconds() const;
    void setTimeoutSeconds(double seconds);
    Torvik::TimeStamp lastPacketTimestamp() const;
    void updateLastPacketTimestamp();
    /// Bytes read in the current session (counted by the connection).
    uint32_t rxBytes() const;
    uint32_t txBytes() const;
    int64_t bufferedDataSize() const;
    Torvik::Mutex& writeMutex();
    bool isStopping() const;

    // The peer's version.
    QString remoteVersion() const;
    bool remoteVersion(int major, int minor, int patch) const;
    void setRemoteVersion(int major, int minor, int patch, const QString& suffix);
    bool isWendrel15Supported() const;
    /// Parses a banner line; false when it does not match the pattern.
    static bool parseBanner(const QString& line, int& major, int& minor, int& patch, QString& suffix);

    /// The socket, for the writer (null before the first connection).
    Torvik::TCPSocket* socket() const;

    void eventProcess(const QByteArray& name, Torvik::BinaryData& data) override;
    void childLoop() override;

  protected:
    virtual void handleConnection();
    virtual bool handshake();
    virtual bool parse(const QString& line) = 0;
    virtual void connected() {}
    virtual void disconnected() {}
    virtual bool openConnection();
    virtual void connectionFailed() {}
    virtual void retryProgress(double) {}
    virtual void pong(const QByteArray&) {}

    void skip(int n);
    WriterThread* writerThread() const;

  public:
    /// Ends the current session at once (an error naming `reason` is logged):
    /// the socket is closed and running cleared; an outgoing connection then
    /// tries again after its wait.
    void abortSession(const char* reason);

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}

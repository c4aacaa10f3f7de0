// Wendrel/ServerBase.hpp - the listening side of the attribute-sync protocol.
//
// On a thread of its own ("WendrelServerBase") it binds a TCP server socket,
// retrying on an interval until the bind succeeds, then accepts connections
// and turns each into a connection thread through `createInstance`. Instances
// are reported by `connected` and `disconnected` (on their own threads) and,
// once their threads have ended, reaped on the shared background scheduler
// and reported by `removedInstance`. An instance whose thread ends without
// "disconnected" (a handshake that failed) is reaped as well.
#pragma once

#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/thread/Thread.hpp>

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>

namespace Torvik
{
  class TCPSocket;
}

namespace Wendrel
{
  class ConnectionThread;

  class ServerBase : public Torvik::Thread, protected Torvik::TCPServerSocket
  {
  public:
    ServerBase();
    ~ServerBase() override;

    /// Starts the server thread when it is not running; otherwise nothing.
    void run(const QString& host, int port);
    /// Ends the bind wait and the accept loop; with `stopConnections` also
    /// stops every instance, without waiting for them.
    void stop(bool stopConnections);
    void setAutoFirewallRules(bool enable, const QString& ruleName);

    QString host() const;
    int port() const;
    QList<std::shared_ptr<ConnectionThread>> instances() const;

    /// Called on a scheduler worker after the instance's thread ended and it
    /// left the list.
    virtual void removedInstance(std::shared_ptr<ConnectionThread> instance);

  protected:
    void childLoop() override;
    /// Turns an accepted socket (now owned) into an instance; empty refuses.
    virtual std::shared_ptr<ConnectionThread> createInstance(Torvik::TCPSocket* socket) = 0;
    virtual void connected(std::shared_ptr<ConnectionThread> instance);
    virtual void disconnected(std::shared_ptr<ConnectionThread> instance);

    /// Stops and waits for every instance; does nothing while running.
    void closeConnections();
    /// Starts reaping an instance; an empty pointer or one being reaped
    /// already does nothing.
    void removeInstance(std::shared_ptr<ConnectionThread> instance);
    /// Runs the reap tasks posted so far on the calling thread until they
    /// are done. A derived class whose instances use its members calls
    /// `stop`, `waitEnd`, `closeConnections`, this and then the after-update
    /// processing in its destructor, so no instance outlives it.
    void finishReaping();

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}

// wendrel-peer - one end of an attribute-sync session, driven by commands on
// standard input; prints what it applies on standard output.
//
//   wendrel-peer listen PORT [--master]   (PORT 0: a free port the system
//                                          picks, said as "listening PORT")
//   wendrel-peer connect HOST PORT [--master]
//   wendrel-peer serve --root FOLDER [--port PORT]
//   wendrel-peer get HOST:PORT NAME --root FOLDER
//
// serve: scans FOLDER ("scanned files=N hashed=M"), listens on 127.0.0.1
// ("listening PORT"), serves and receives files; reports "received NAME ok"
// or "received NAME failed"; the command "downloads" prints "downloads N".
// get: scans FOLDER, asks the server for NAME and prints "received NAME ok"
// (exit 0) or "received NAME failed" (exit 1).
//
// Commands: "set PATH=NUMBER", "remove PATH", "event NAME TEXT", "stats",
// "pause", "resume", "quit". Output lines: "ready", "connected N", "disconnected", "value
// PATH=NUMBER" (after every addition or change below the synchronised node),
// "removed PATH", "event NAME TEXT", "stats received=N sessions=M".
#include <Wendrel/AssetBase.hpp>
#include <Wendrel/AttributeCache.hpp>
#include <Wendrel/FileTransferHandler.hpp>
#include <Wendrel/FinalConnection.hpp>
#include <Wendrel/RemoteNode.hpp>
#include <Wendrel/ServerBase.hpp>
#include <Wendrel/SessionSettings.hpp>
#include <Wendrel/SyncConnection.hpp>

#include <Attrix/AttributeT.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/formats/SymbolRegistry.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/net/TCPSocket.hpp>
#include <Torvik/time/Sleep.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace
{
  std::mutex s_outMutex;

  // Writes text, newline and flush under one lock, so lines from different threads don't mix.
  // Without the flush, a program reading this output through a pipe would wait for a line still
  // sitting in the buffer.
  void say(const QByteArray& text)
  {
    std::lock_guard lock(s_outMutex);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  /// Receives the peer's events under the child "events".
  class EventSink : public Attrix::Node
  {
  public:
    using Attrix::Node::Node;
    // Reads the payload as the single string that the "event" command in main writes. "event hi
    // from a" on one end goes out as "events/hi" with "from a", and the other end prints "event hi
    // from a" here.
    void eventProcess(const QByteArray& name, Torvik::BinaryData& data) override
    {
      QByteArray text;
      data.readString(text);
      say("event " + name + " " + text);
    }
  };

  // The command queue and the end flag are globals because the detached reader thread may still
  // use them after the function that started it has returned.
  std::mutex s_commandMutex;
  std::deque<std::string> s_commands;
  std::atomic<bool> s_inputEnded{false};

  // Runs on its own thread because getline blocks; the command loops poll the queue and keep
  // updating meanwhile.
  void readInput()
  {
    std::string line;
    while (std::getline(std::cin, line))
    {
      // Taken only after a line has been read. Held across getline, it would stall the command
      // loop until the next input.
      std::lock_guard lock(s_commandMutex);
      s_commands.push_back(line);
    }
    s_inputEnded = true;
  }

  int usage()
  {
    std::fprintf(stderr, "usage: wendrel-peer listen PORT [--master] | connect HOST PORT [--master] | serve --root "
                         "FOLDER [--port PORT] | get HOST:PORT NAME --root FOLDER\n");
    return 2;
  }

  /// One file-sync connection of this program.
  class Handler : public Wendrel::FileTransferHandler
  {
  public:
    Handler(Torvik::TCPSocket* socket, bool accepted, Wendrel::AssetBase& base)
      : Wendrel::FileTransferHandler(socket, accepted, base)
    {
    }
    // Ends the session while this class's overrides and atomics still exist, since the session may
    // still call downloadFinished until it has stopped.
    ~Handler() override
    {
      stop();
      waitEnd(0);
    }
    void get(const QString& name) { requestFileInfo(name); }
    std::atomic<int> finished{0};
    std::atomic<bool> succeeded{false};

  protected:
    QString localRoot() const override { return assetBase().root(); }
    void receiveProgress(qint64, const QString&) override {}
    // Sets the outcome before raising the count: fileSync polls finished and then reads succeeded,
    // so the other order could give a wrong exit code.
    void downloadFinished(const QString& name, bool success) override
    {
      say("received " + name.toUtf8() + (success ? " ok" : " failed"));
      succeeded = success;
      ++finished;
    }
  };

  class Server : public Wendrel::ServerBase
  {
  public:
    explicit Server(Wendrel::AssetBase& base) : m_base(base) {}
    // Stops and waits first, so that no new connection asks for createInstance while this part of
    // the object goes away; then closes the existing connections and runs what they left in the
    // queue.
    ~Server() override
    {
      stop(true);
      waitEnd(0);
      closeConnections();
      finishReaping();
      Attrix::Node::processQueue();
    }

  protected:
    std::shared_ptr<Wendrel::ConnectionThread> createInstance(Torvik::TCPSocket* socket) override
    {
      return Wendrel::makeConnection<Handler>(socket, true, m_base);
    }
    void connected(std::shared_ptr<Wendrel::ConnectionThread>) override { say("connected"); }
    void disconnected(std::shared_ptr<Wendrel::ConnectionThread>) override { say("disconnected"); }

  private:
    // Not owned. fileSync declares the base before the server, so it is destroyed after it.
    Wendrel::AssetBase& m_base;
  };

  // Returns the argument after the first match of name, or an empty string. The loop stops one
  // short of the end, so a flag given last, as in "serve --root", counts as absent.
  std::string option(int argc, char** argv, const std::string& name)
  {
    for (int i = 1; i + 1 < argc; ++i)
      if (argv[i] == name)
        return argv[i + 1];
    return {};
  }

  void reportScan(Wendrel::AssetBase& base)
  {
    base.waitForFirstScan(0);
    say("scanned files=" + QByteArray::number(base.fileList().size()) +
        " hashed=" + QByteArray::number(base.lastScanHashed()));
  }

  // Relies on main having checked argc >= 3. The inner block makes the base, the server and the
  // handler go before the scheduler is shut down.
  int fileSync(int argc, char** argv)
  {
    const std::string mode = argv[1];
    const QString root = QString::fromStdString(option(argc, argv, "--root"));
    if (root.isEmpty())
      return usage();
    // Log lines go to standard error.
    Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
    auto scheduler = Torvik::BGThread::instance();
    if (scheduler->threads() == 0)
      scheduler->run(2);
    int result = 0;
    {
      Wendrel::AssetBase base(root);
      if (!base.hasRoot())
        return 1;
      reportScan(base);
      if (mode == "serve")
      {
        const std::string portText = option(argc, argv, "--port");
        const int port = portText.empty() ? Torvik::TCPServerSocket::randomOpenTCPPort() : std::atoi(portText.c_str());
        Server server(base);
        server.run(QStringLiteral("127.0.0.1"), port);
        say("listening " + QByteArray::number(port));
        std::thread input(readInput);
        input.detach();
        for (bool quit = false; !quit && !s_inputEnded;)
        {
          std::deque<std::string> commands;
          {
            std::lock_guard lock(s_commandMutex);
            // Swapping empties the shared queue in one short lock; the commands then run without
            // it, so the reader can go on adding.
            commands.swap(s_commands);
          }
          // "quit" only sets a flag, so commands behind it in the same batch still run.
          for (const std::string& command : commands)
          {
            if (command == "quit")
              quit = true;
            else if (command == "downloads")
              say("downloads " + QByteArray::number(base.downloadCount()));
          }
          Attrix::Node::processQueue();
          Torvik::Sleep::sleepMs(5);
        }
        server.stop(true);
      }
      else
      {
        if (argc < 4)
          return usage();
        const QString target = QString::fromUtf8(argv[2]);
        // Splits at the last colon, so a host may contain colons itself: "::1:5000" gives "::1"
        // and 5000. The test below refuses a missing colon (-1) as well as an empty host (0).
        const int colon = target.lastIndexOf(QLatin1Char(':'));
        if (colon <= 0)
          return usage();
        auto handler = Wendrel::makeConnection<Handler>(nullptr, false, base);
        const QString name = QString::fromUtf8(argv[3]);
        // Added before connectToHost, or the event could be missed. The capture is by reference
        // because a copied shared_ptr would make the handler own itself through its listener; the
        // handler is reset only after waitEnd.
        handler->eventAddListener("connected", [&handler, name] {
          say("connected");
          handler->get(name);
        });
        handler->connectToHost(target.left(colon), target.mid(colon + 1).toInt());
        while (handler->finished.load() == 0)
          Torvik::Sleep::sleepMs(5);
        // Must be read before the handler is reset below.
        result = handler->succeeded ? 0 : 1;
        handler->stop();
        handler->waitEnd(0);
        handler.reset();
        base.stop();
      }
    }
    Attrix::Node::processQueue();
    scheduler->shutdown();
    return result;
  }
}

// Passes serve and get to fileSync. For listen and connect it keeps one tree for the whole run;
// this thread runs the commands and the updates, while in listen mode the acceptor thread swaps
// sessions underneath.
int main(int argc, char** argv)
{
  if (argc < 3)
    return usage();
  const std::string mode = argv[1];
  if (mode == "serve" || mode == "get")
    return fileSync(argc, argv);
  const bool listen = mode == "listen";
  // connect reads argv[3], so it needs one argument more than listen.
  if (!listen && (mode != "connect" || argc < 4))
    return usage();
  bool master = false;
  // The flag is found anywhere after the mode, but HOST and PORT are read from fixed places, so it
  // belongs behind them.
  for (int i = 2; i < argc; ++i)
    master = master || std::string(argv[i]) == "--master";
  // Set before any connection is created. Text that isn't a number becomes 0 through atof.
  if (const char* retry = std::getenv("WENDREL_PEER_RETRY_SECONDS"))
    Wendrel::SessionSettings::setRetrySeconds(std::atof(retry));

  // Declared before the connections that are created on it, so it is destroyed after them.
  Wendrel::RemoteNode node;
  new EventSink(&node, "events");
  node.onChangeImpl(Wendrel::RemoteNode::makeRegExp("**"), [](Attrix::Attribute* attribute) {
    if (!attribute)
      return;
    auto* value = dynamic_cast<Attrix::AttributeT<float>*>(attribute);
    if (!value)
      return;
    QByteArray path = attribute->name();
    // Puts the names of the hosts in front until it reaches the root, which has no host and is
    // left out: b below a gives "a/b", and an attribute directly below the root keeps its bare
    // name.
    for (Attrix::Node* host = attribute->host(); host && host->host(); host = host->host())
      path = host->name() + '/' + path;
    say("value " + path + "=" + QByteArray::number(double(value->value())));
  });
  node.addAttributeChangeListener([&node](const Wendrel::NodeWatcher::Event& event) {
    // The event carries a symbol, which the node's registry turns back into the printed path.
    if (event.type == Wendrel::NodeWatcher::ATTRIBUTE_REMOVED)
      say("removed " + node.symbolRegistry().lookup(event.symbol));
  });

  Wendrel::BundleControllerParams params;
  params.master = master;
  params.createMissingAttributes = true;

  // Guards connection and oldConnections between the acceptor and the command loop.
  std::mutex connectionMutex;
  std::shared_ptr<Wendrel::SyncConnection> connection;
  // Sessions replaced by a newer client. They are told to stop at once, but waited for only at
  // exit.
  std::vector<std::shared_ptr<Wendrel::SyncConnection>> oldConnections;
  std::atomic<bool> quitting{false};
  std::thread acceptor;
  Torvik::TCPServerSocket server;

  // Must be called before the connection starts, or its first "connected" could go unprinted. The
  // raw pointer keeps the connection from owning itself through its own listener.
  auto watch = [](const std::shared_ptr<Wendrel::SyncConnection>& c) {
    Wendrel::SyncConnection* raw = c.get();
    c->eventAddListener("connected",
                        [raw] { say("connected " + QByteArray::number(qulonglong(raw->sessionCount()))); });
    c->eventAddListener("disconnected", [] { say("disconnected"); });
  };

  if (listen)
  {
    if (server.open("127.0.0.1", std::atoi(argv[2]), 4) != 0)
      return 1;
    // The port listened on: with 0 the system's pick, which nothing else
    // can take between a try and the listen.
    sockaddr_in bound = {};
    socklen_t length = sizeof(bound);
    if (::getsockname(server.socket(), reinterpret_cast<sockaddr*>(&bound), &length) == 0)
      say("listening " + QByteArray::number(ntohs(bound.sin_port)));
    // The newest client wins: when a restarted peer connects, its session replaces the current
    // one.
    acceptor = std::thread([&] {
      while (!quitting)
      {
        // Coming back without a client leads to another look at quitting, which lets the join at
        // exit finish.
        if (!server.isPendingConnection(100000))
          continue;
        Torvik::TCPSocket* socket = server.accept();
        if (!socket)
          continue;
        auto fresh = Wendrel::SyncConnection::create(node, params, socket, true);
        watch(fresh);
        std::lock_guard lock(connectionMutex);
        if (connection)
        {
          connection->stop();
          oldConnections.push_back(connection);
        }
        connection = fresh;
        // Started under the lock, so the command loop never picks up a session that isn't running
        // yet.
        connection->run();
      }
    });
  }
  else
  {
    // No lock is needed, as connect mode has no acceptor thread. This one object also makes the
    // later sessions, which sessionCount numbers.
    connection = Wendrel::SyncConnection::create(node, params, nullptr, false);
    watch(connection);
    connection->connectToHost(QString::fromUtf8(argv[2]), std::atoi(argv[3]));
  }
  say("ready");

  // While paused nothing is sent or applied: two peers paused, changed and
  // resumed have changed the same attribute "at the same time".
  bool paused = false;
  std::thread input(readInput);
  input.detach();
  for (;;)
  {
    std::deque<std::string> commands;
    {
      std::lock_guard lock(s_commandMutex);
      commands.swap(s_commands);
    }
    std::shared_ptr<Wendrel::SyncConnection> current;
    {
      std::lock_guard lock(connectionMutex);
      // The copy keeps the session alive for this pass even if the acceptor replaces it meanwhile.
      current = connection;
    }
    bool quit = false;
    for (const std::string& command : commands)
    {
      const QByteArray line = QByteArray::fromStdString(command).trimmed();
      if (line == "pause")
      {
        // Commands still run while paused, so "set" changes the local tree. The flag is looked at
        // after the whole batch: a "set" just before "pause" in one batch also waits for "resume".
        paused = true;
        say("paused");
      }
      else if (line == "resume")
      {
        paused = false;
      }
      else if (line == "quit")
      {
        quit = true;
      }
      else if (line.startsWith("set "))
      {
        // For "set a/b=1" eq is 7, so the path is the 3 characters from 4 on, "a/b". A line
        // without "=" is skipped, and a value that isn't a number becomes 0.
        const int eq = line.indexOf('=');
        if (eq < 0)
          continue;
        const QByteArray path = line.mid(4, eq - 4).trimmed();
        const float value = line.mid(eq + 1).trimmed().toFloat();
        if (auto* existing = dynamic_cast<Attrix::AttributeT<float>*>(node.attribute(path)))
        {
          *existing = value;
        }
        else
        {
          // Given its value before it joins the tree, so that it is added with that value and not
          // with a default.
          auto* created = new Attrix::AttributeT<float>();
          *created = value;
          node.addDeepAttribute(path, created);
        }
      }
      else if (line.startsWith("remove "))
      {
        // Deleting an attribute takes it out of the tree. An unknown path gives null, and deleting
        // null does nothing.
        delete node.attribute(line.mid(7).trimmed());
      }
      else if (line.startsWith("event "))
      {
        // The first word is the event's name and the rest its text: "event hi from a" gives "hi"
        // and "from a".
        const QList<QByteArray> parts = line.mid(6).split(' ');
        Torvik::BinaryData payload;
        payload.writeString(parts.mid(1).join(' '));
        node.eventProcess("events/" + parts.value(0), payload);
      }
      else if (line == "stats")
      {
        // Counts belong to the current connection object, so in listen mode they start over with
        // each new client; without a connection both are 0.
        say("stats received=" + QByteArray::number(qulonglong(current ? current->receivedBundles() : 0)) +
            " sessions=" + QByteArray::number(qulonglong(current ? current->sessionCount() : 0)));
      }
    }
    if (current && !paused)
      current->update();
    if (!paused)
      node.update();
    // Tested after the updates, so unless paused, the last batch's changes get one update before
    // the sessions stop.
    if (quit || s_inputEnded)
      break;
    Torvik::Sleep::sleepMs(5);
  }
  quitting = true;
  // Joined before the list is built, so no session can be added behind it and the lock is no
  // longer needed.
  if (acceptor.joinable())
    acceptor.join();
  std::vector<std::shared_ptr<Wendrel::SyncConnection>> all = oldConnections;
  if (connection)
    all.push_back(connection);
  // The sessions work on node, a local of main, so each must have ended before main returns.
  for (auto& c : all)
  {
    c->stop();
    c->waitEnd(0);
  }
  server.close();
  return 0;
}

// wendrel-peer - one end of an attribute-sync session, driven by commands on
// standard input; prints what it applies on standard output.
//
//   wendrel-peer listen PORT [--master]
//   wendrel-peer connect HOST PORT [--master]
//
// Commands: "set PATH=NUMBER", "remove PATH", "event NAME TEXT", "stats",
// "pause", "resume", "quit". Output lines: "ready", "connected N", "disconnected", "value
// PATH=NUMBER" (after every addition or change below the synchronised node),
// "removed PATH", "event NAME TEXT", "stats received=N sessions=M".
#include <Wendrel/AttributeCache.hpp>
#include <Wendrel/RemoteNode.hpp>
#include <Wendrel/SessionSettings.hpp>
#include <Wendrel/SyncConnection.hpp>

#include <Attrix/AttributeT.hpp>
#include <Torvik/Sleep.hpp>
#include <Torvik/SymbolRegistry.hpp>
#include <Torvik/TCPServerSocket.hpp>
#include <Torvik/TCPSocket.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace
{
  std::mutex s_outMutex;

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
    void eventProcess(const QByteArray& name, Torvik::BinaryData& data) override
    {
      QByteArray text;
      data.readString(text);
      say("event " + name + " " + text);
    }
  };

  std::mutex s_commandMutex;
  std::deque<std::string> s_commands;
  std::atomic<bool> s_inputEnded{false};

  void readInput()
  {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard lock(s_commandMutex);
      s_commands.push_back(line);
    }
    s_inputEnded = true;
  }

  int usage()
  {
    std::fprintf(stderr, "usage: wendrel-peer listen PORT [--master] | connect HOST PORT [--master]\n");
    return 2;
  }
}

int main(int argc, char** argv)
{
  if (argc < 3)
    return usage();
  const std::string mode = argv[1];
  const bool listen = mode == "listen";
  if (!listen && (mode != "connect" || argc < 4))
    return usage();
  bool master = false;
  for (int i = 2; i < argc; ++i)
    master = master || std::string(argv[i]) == "--master";
  if (const char* retry = std::getenv("WENDREL_PEER_RETRY_SECONDS"))
    Wendrel::SessionSettings::setRetrySeconds(std::atof(retry));

  Wendrel::RemoteNode node;
  new EventSink(&node, "events");
  node.onChangeImpl(Wendrel::RemoteNode::makeRegExp("**"), [](Attrix::Attribute* attribute) {
    if (!attribute)
      return;
    auto* value = dynamic_cast<Attrix::AttributeT<float>*>(attribute);
    if (!value)
      return;
    QByteArray path = attribute->name();
    for (Attrix::Node* host = attribute->host(); host && host->host(); host = host->host())
      path = host->name() + '/' + path;
    say("value " + path + "=" + QByteArray::number(double(value->value())));
  });
  node.addAttributeChangeListener([&node](const Wendrel::NodeWatcher::Event& event) {
    if (event.type == Wendrel::NodeWatcher::ATTRIBUTE_REMOVED)
      say("removed " + node.symbolRegistry().lookup(event.symbol));
  });

  Wendrel::BundleControllerParams params;
  params.master = master;
  params.createMissingAttributes = true;

  std::mutex connectionMutex;
  std::shared_ptr<Wendrel::SyncConnection> connection;
  std::vector<std::shared_ptr<Wendrel::SyncConnection>> oldConnections;
  std::atomic<bool> quitting{false};
  std::thread acceptor;
  Torvik::TCPServerSocket server;

  auto watch = [](const std::shared_ptr<Wendrel::SyncConnection>& c) {
    Wendrel::SyncConnection* raw = c.get();
    c->eventAddListener("connected", [raw] { say("connected " + QByteArray::number(qulonglong(raw->sessionCount()))); });
    c->eventAddListener("disconnected", [] { say("disconnected"); });
  };

  if (listen) {
    if (server.open("127.0.0.1", std::atoi(argv[2]), 4) != 0)
      return 1;
    acceptor = std::thread([&] {
      while (!quitting) {
        if (!server.isPendingConnection(100000))
          continue;
        Torvik::TCPSocket* socket = server.accept();
        if (!socket)
          continue;
        auto fresh = Wendrel::SyncConnection::create(node, params, socket, true);
        watch(fresh);
        std::lock_guard lock(connectionMutex);
        if (connection) {
          connection->stop();
          oldConnections.push_back(connection);
        }
        connection = fresh;
        connection->run();
      }
    });
  } else {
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
  for (;;) {
    std::deque<std::string> commands;
    {
      std::lock_guard lock(s_commandMutex);
      commands.swap(s_commands);
    }
    std::shared_ptr<Wendrel::SyncConnection> current;
    {
      std::lock_guard lock(connectionMutex);
      current = connection;
    }
    bool quit = false;
    for (const std::string& command : commands) {
      const QByteArray line = QByteArray::fromStdString(command).trimmed();
      if (line == "pause") {
        paused = true;
        say("paused");
      } else if (line == "resume") {
        paused = false;
      } else if (line == "quit") {
        quit = true;
      } else if (line.startsWith("set ")) {
        const int eq = line.indexOf('=');
        if (eq < 0)
          continue;
        const QByteArray path = line.mid(4, eq - 4).trimmed();
        const float value = line.mid(eq + 1).trimmed().toFloat();
        if (auto* existing = dynamic_cast<Attrix::AttributeT<float>*>(node.attribute(path))) {
          *existing = value;
        } else {
          auto* created = new Attrix::AttributeT<float>();
          *created = value;
          node.addDeepAttribute(path, created);
        }
      } else if (line.startsWith("remove ")) {
        delete node.attribute(line.mid(7).trimmed());
      } else if (line.startsWith("event ")) {
        const QList<QByteArray> parts = line.mid(6).split(' ');
        Torvik::BinaryData payload;
        payload.writeString(parts.mid(1).join(' '));
        node.eventProcess("events/" + parts.value(0), payload);
      } else if (line == "stats") {
        say("stats received=" + QByteArray::number(qulonglong(current ? current->receivedBundles() : 0)) +
            " sessions=" + QByteArray::number(qulonglong(current ? current->sessionCount() : 0)));
      }
    }
    if (current && !paused)
      current->update();
    if (!paused)
      node.update();
    if (quit || s_inputEnded)
      break;
    Torvik::Sleep::sleepMs(5);
  }
  quitting = true;
  if (acceptor.joinable())
    acceptor.join();
  std::vector<std::shared_ptr<Wendrel::SyncConnection>> all = oldConnections;
  if (connection)
    all.push_back(connection);
  for (auto& c : all) {
    c->stop();
    c->waitEnd(0);
  }
  server.close();
  return 0;
}

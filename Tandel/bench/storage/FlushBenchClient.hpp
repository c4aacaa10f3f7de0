// Tandel/bench/storage/FlushBenchClient.hpp - the native client of the flush
// benchmarks: signs in to a running server program, makes a document with a
// root, and adds nodes followed by a flush whose answer it waits for.
#pragma once

#include "support/DocConnTestSupport.hpp"
#include "support/DocHandlerTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/MessageTypes.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <cstdint>
#include <utility>

namespace TandelBench
{
  using namespace Tandel;

  constexpr uint32_t RootWire = 1;
  constexpr uint32_t DocumentWire = 100;

  // Call connect, then createDocument once, then addAndFlush as often as wanted: the later calls
  // rely on the wire ids and counters that the earlier ones set up.
  class FlushBenchClient
  {
  public:
    bool connect(uint16_t port)
    {
      if (!m_engine.connectTo(port))
        return false;
      // The handler captures this, so the object must stay at its address while m_engine can still
      // call it. Data that does not decode is dropped.
      m_engine.onStream(8, [this](const QByteArray& data) {
        if (const auto answers = DocHandlerTest::decodeDocumentStream(data))
          m_answers += *answers;
      });
      const auto login = m_engine.login();
      return login && login->credentials.result == 0;
    }

    bool createDocument(const QByteArray& id, const QByteArray& prefix, const QString& name)
    {
      MessageDocumentNew create;
      create.wireId = DocumentWire;
      create.entry.name = name;
      create.entry.type = "server-test";
      create.entry.id = id;
      m_engine.send(8, DocHandlerTest::encode(create));
      bool created = false;
      DocHandlerTest::waitUntil(
        [&] {
          // m_answers is never cleared, so the first creation response received decides. A closed
          // connection also ends the wait, leaving created false.
          for (const DocHandlerTest::Answer& answer : std::as_const(m_answers))
          {
            if (answer.type == MESSAGE_DOCUMENT_NEW_RESPONSE && answer.as<MessageDocumentNewResponse>())
              created = answer.as<MessageDocumentNewResponse>()->result == 1;
            if (answer.type == MESSAGE_DOCUMENT_NEW_RESPONSE)
              return true;
          }
          return !m_engine.isOpen();
        },
        20000);
      if (!created)
        return false;
      // True means only that the root was sent; no answer is awaited here. It has to precede
      // addAndFlush, whose nodes name RootWire.
      return m_engine.send(
        2, DocConnTest::NodeSyncBundle()
             .active(DocumentWire)
             .nodeIntroduce(MESSAGE_NODE_INTRODUCE_ROOT, prefix + "-root", RootWire, 0, "server_test_item", "")
             .bytes());
    }

    /// Sends `count` new nodes and a flush, and waits for its answer.
    bool addAndFlush(const QByteArray& prefix, int count)
    {
      DocConnTest::NodeSyncBundle bundle;
      bundle.active(DocumentWire);
      // m_nodes runs on across calls, so ids do not repeat: a first batch of 1000 takes wires 2 to
      // 1001 and suffixes 0 to 999, and the next starts at wire 1002 and suffix 1000. Wire 1 is
      // the root's.
      for (int n = 0; n < count; ++n, ++m_nodes)
        bundle.nodeIntroduce(MESSAGE_NODE_INTRODUCE, prefix + "-" + QByteArray::number(m_nodes), uint32_t(2 + m_nodes),
                             RootWire, "server_test_item", "n" + QByteArray::number(m_nodes));
      ++m_flushes;
      if (!m_engine.send(2, bundle.bytes()) || !m_engine.send(10, RawEngine::flush(m_flushes)))
        return false;
      // Answers with another flush number are skipped, and each wait starts with a fresh time
      // limit.
      while (const auto answer = m_engine.waitFor(MESSAGE_FLUSH_RESPONSE, 60000))
      {
        if (answer->number == m_flushes)
          return true;
      }
      return false;
    }

  private:
    RawEngine::Client m_engine;
    QList<DocHandlerTest::Answer> m_answers;
    int m_nodes = 0;
    uint32_t m_flushes = 0;
  };
} // namespace TandelBench

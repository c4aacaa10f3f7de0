// DocumentTestSupport.cpp - the recording document connection and helpers.
#include "support/DocumentTestSupport.hpp"

#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QVariant>

#include <chrono>

namespace TandelTest
{
  using namespace Tandel;

  RecordingConnection::~RecordingConnection()
  {
    auto listeners = std::move(m_deleteListeners);
    for (auto& [document, callback] : listeners)
      callback();
  }

  void RecordingConnection::record(const QString& line)
  {
    calls << line;
    if (auto during = std::move(duringNextCall))
    {
      duringNextCall = nullptr;
      during();
    }
  }

  void RecordingConnection::attributeSimpleChanged(const std::shared_ptr<ServerAttributeSimple>& a)
  {
    record("attributeSimpleChanged " + QString::fromUtf8(a->name()));
  }
  void RecordingConnection::attributeVectorChanged(const std::shared_ptr<ServerAttributeVectorContainer>& c)
  {
    record("attributeVectorChanged " + QString::fromUtf8(c->name()));
  }
  void RecordingConnection::attributeVectorElementChanged(const std::shared_ptr<ServerAttributeVectorContainer>& c,
                                                          int i)
  {
    record(QStringLiteral("attributeVectorElementChanged %1 %2").arg(QString::fromUtf8(c->name())).arg(i));
  }
  void RecordingConnection::attributeVectorElementErased(const std::shared_ptr<ServerAttributeVectorContainer>& c,
                                                         int i)
  {
    record(QStringLiteral("attributeVectorElementErased %1 %2").arg(QString::fromUtf8(c->name())).arg(i));
  }
  void RecordingConnection::attributeVectorElementInserted(const std::shared_ptr<ServerAttributeVectorContainer>& c,
                                                           int i)
  {
    record(QStringLiteral("attributeVectorElementInserted %1 %2").arg(QString::fromUtf8(c->name())).arg(i));
  }
  void RecordingConnection::childAttributeAdded(const std::shared_ptr<ServerNode>& node,
                                                const std::shared_ptr<ServerAttribute>& a)
  {
    record("childAttributeAdded " + QString::fromUtf8(node->guid()) + " " + QString::fromUtf8(a->name()));
  }
  void RecordingConnection::childNodeAdded(const std::shared_ptr<ServerNode>& parent,
                                           const std::shared_ptr<ServerNode>& child)
  {
    record("childNodeAdded " + QString::fromUtf8(parent->name()) + " " + QString::fromUtf8(child->name()));
  }
  void RecordingConnection::parentChange(const std::shared_ptr<ServerNode>& node, const std::shared_ptr<ServerNode>&)
  {
    record("parentChange " + QString::fromUtf8(node->guid()));
  }
  void RecordingConnection::nodeDeleted(const std::shared_ptr<ServerNode>& node)
  {
    record("nodeDeleted " + QString::fromUtf8(node->name()));
  }
  void RecordingConnection::attributeLocked(const std::shared_ptr<ServerAttribute>& a)
  {
    record("attributeLocked " + QString::fromUtf8(a->name()));
  }
  void RecordingConnection::attributeUnLocked(const std::shared_ptr<ServerAttribute>& a)
  {
    record("attributeUnLocked " + QString::fromUtf8(a->name()));
  }
  void RecordingConnection::deliverEventToNode(const std::shared_ptr<ServerNode>&, const QByteArray& event,
                                               const QByteArray&)
  {
    record("deliverEventToNode " + QString::fromUtf8(event));
  }
  void RecordingConnection::sendTransactionBegin(uint64_t id)
  {
    record(QStringLiteral("sendTransactionBegin %1").arg(id));
  }
  void RecordingConnection::sendTransactionEnd(uint64_t id) { record(QStringLiteral("sendTransactionEnd %1").arg(id)); }
  void RecordingConnection::forgetIntroducedNodeRecursive(const std::shared_ptr<ServerNode>& node)
  {
    record("forget " + QString::fromUtf8(node->name()));
  }
  void RecordingConnection::writeDocumentToClient(const std::shared_ptr<ServerDocument>&)
  {
    ++documentsWritten;
    waiting = false;
    record(QStringLiteral("writeDocumentToClient"));
  }
  void RecordingConnection::documentLoadFailed(const QString& reason)
  {
    failure = reason;
    waiting = false;
    record("documentLoadFailed " + reason);
  }
  void RecordingConnection::addDeleteListener(ServerDocument* document, std::function<void()> callback)
  {
    m_deleteListeners[document] = std::move(callback);
  }
  void RecordingConnection::removeDeleteListener(ServerDocument* document) { m_deleteListeners.erase(document); }

  std::shared_ptr<ServerNode> makeNode(ServerDocument* document, const QByteArray& guid, const QByteArray& type)
  {
    auto node = std::make_shared<ServerNode>(document);
    node->setGuid(guid);
    node->setTypeName(type);
    node->setName("node " + guid);
    return node;
  }

  std::shared_ptr<ServerDocument> makeDocument(const std::shared_ptr<DocServer>& server, const QByteArray& id)
  {
    auto doc = ServerDocument::create(server->registry, server);
    doc->setDocumentId(id);
    doc->setDocumentType("doc-test");
    auto root = makeNode(doc.get(), "root", "test_root");
    doc->setRootNode(root);
    doc->setHasDefinedRootNode(true);
    return doc;
  }

  QByteArray encodeValue(const Wendrel::TypeRegistry& registry, uint32_t type, const QVariant& value)
  {
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    registry.createVariantSerializer(type)(writer, value);
    return bundle.packet();
  }

  bool processUntil(Async::ManualExecutor& executor, const std::function<bool()>& done,
                    std::chrono::milliseconds timeout)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
      if (std::chrono::steady_clock::now() > end)
        return false;
      executor.run();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      // Short, as in runUntil: a condition made true on another thread is
      // seen only at the end of the wait.
      if (!done())
        executor.wait(std::chrono::milliseconds(1));
    }
    executor.run();
    return true;
  }
} // namespace TandelTest

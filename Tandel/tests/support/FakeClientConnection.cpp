#include "support/FakeClientConnection.hpp"

#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/messages/MessageObject.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>

#include <Brisko/TransportManager.hpp>

#include <Wendrel/BundleCore.hpp>

namespace TandelTest
{
  using namespace Tandel;

  FakeClientConnection::FakeClientConnection() = default;
  FakeClientConnection::~FakeClientConnection() = default;

  void FakeClientConnection::setProtocolVersion(uint32_t version)
  {
    protocol = version;
    protocolVersionChanged.raise(version);
  }

  std::optional<uint32_t> FakeClientConnection::migrationVersion(const QByteArray& module) const
  {
    auto it = modules.constFind(module);
    return it == modules.constEnd() ? std::nullopt : std::optional<uint32_t>(it.value());
  }

  bool FakeClientConnection::sendMessage(int stream, const MessageObject& message)
  {
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, m_statistics.get(), protocol);
    message.write(writer);
    sent.append({stream, bundle.packet()});
    return acceptSends;
  }

  bool FakeClientConnection::sendData(int stream, const QByteArray& bundle)
  {
    sent.append({stream, bundle});
    return acceptSends;
  }

  void FakeClientConnection::setClientStateDocument(std::shared_ptr<ServerDocument> document)
  {
    m_clientState = std::move(document);
  }

  void FakeClientConnection::noteCanvasOpened(const std::shared_ptr<ServerNode>& node)
  {
    nodePermissionsChanged.raise(node);
  }

  QStringList FakeClientConnection::sentLines(int stream) const
  {
    QStringList lines;
    for (const Sent& s : sent)
    {
      if (s.stream != stream)
        continue;
      const Wendrel::BundleCore bundle(s.bytes);
      MessageReader reader(bundle, nullptr, protocol);
      while (!reader.atEnd())
      {
        const MessageType type = reader.readMessageType();
        QString line = QString::fromLatin1(messageTypeName(type));
        if (type != MESSAGE_DOCUMENT_CONNECTION_ACTIVE)
        {
          // Other messages are named only; their bodies are not read.
          lines << line + QStringLiteral(" ...");
          break;
        }
        line += QStringLiteral(" %1").arg(reader.readValue<uint32_t>());
        lines << line;
      }
    }
    return lines;
  }
} // namespace TandelTest

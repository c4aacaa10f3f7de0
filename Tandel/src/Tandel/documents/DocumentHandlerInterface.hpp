// Tandel/documents/DocumentHandlerInterface.hpp - what the documents and their registry
// need of a client connection's document handler: pushing document
// information and states to that client.
#pragma once

#include <QtCore/QByteArray>

#include <memory>

namespace Tandel
{
  class ServerDocument;

  class DocumentHandlerInterface
  {
  public:
    virtual ~DocumentHandlerInterface();

    /// Sends the document's list entry when the client's user may see it,
    /// otherwise hides the document from that client.
    virtual void sendDocumentInfo(const std::shared_ptr<ServerDocument>& document) = 0;
    /// Sends the document's size and modification time.
    virtual void sendDocumentInfoUpdate(const ServerDocument& document) = 0;
    /// Sends the whole document list.
    virtual void sendDocumentInfoList() = 0;
    virtual void forgetDocument(const QByteArray& documentId) = 0;
    /// Sends the document's new state, whether or not the client has it open.
    virtual void sendDocumentState(const std::shared_ptr<ServerDocument>& document) = 0;
  };
} // namespace Tandel

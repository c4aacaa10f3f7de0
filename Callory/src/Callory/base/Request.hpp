// Callory/base/Request.hpp - the REST core's own copies of the records that
// the HTTP front end passes with each callback: who asks (request id, client
// address, access token), which document and which element.
#pragma once

#include <interop/NetworkFrontend.h>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace Callory
{
  struct Request
  {
    int requestId = 0;
    /// The client address text; empty when the front end gave none.
    QByteArray remoteAddr;
    /// The plain access token (UTF-8); empty when the request carries none.
    QByteArray authToken;
  };

  struct DocumentLocator
  {
    QString docId;
    GoDocumentType docType = GCI_CANVAS;
  };

  struct ElementLocator : DocumentLocator
  {
    QString elementId;
    GoElementType elementType = GCI_ANY_WIDGET;
  };
} // namespace Callory

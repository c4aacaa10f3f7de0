// Tandel/sync/actions/ServerActionAttributeSupport.hpp - helpers shared by the sources of
// the attribute, vector and stream actions. Not part of the library's
// interface.
#pragma once

#include <Tandel/documents/ServerAttribute.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentActingScope.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>

#include <QtCore/QByteArray>

#include <memory>

namespace Tandel::AttributeActions
{
  /// The attribute's host node as a shared pointer; std::bad_weak_ptr when
  /// the attribute has no host (any more).
  inline std::shared_ptr<ServerNode> hostOf(const ServerAttribute& attribute)
  {
    ServerNode* host = attribute.host();
    if (!host)
      throw std::bad_weak_ptr();
    return host->shared_from_this();
  }

  /// The document's type; empty without a document.
  inline QByteArray documentTypeOf(ServerDocumentConnection& sender)
  {
    const auto& document = sender.document();
    return document ? document->documentType() : QByteArray();
  }

  inline bool perNodePermissionChecking(ServerDocumentConnection& sender)
  {
    const auto& document = sender.document();
    return document && document->perNodePermissionChecking();
  }
} // namespace Tandel::AttributeActions

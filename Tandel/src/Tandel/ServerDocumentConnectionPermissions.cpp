// ServerDocumentConnectionPermissions.cpp - what a client may change, what it
// may see, and what its data-model versions understand.
//
// Canvases and the other shared documents know only the view-only rule; the
// folder tree ("server-index"), marker-card action documents
// ("quillon-action") and client states ("client-state") decide per node and
// per attribute, asking the permission manager for the user's rights.
#include <Tandel/ServerDocumentConnection.hpp>

#include <QtCore/QString>

#include <Tandel/MessageTypes.hpp>
#include <Tandel/ServerAttributeSimple.hpp>
#include <Tandel/ServerDocument.hpp>
#include <Tandel/ServerDocumentConnectionPrivate.hpp>
#include <Tandel/ServerNode.hpp>
#include <Tandel/ServerNodeTypes.hpp>

#include <Torvik/Trace.hpp>

#include <stdexcept>

namespace Tandel
{
  namespace
  {
    // Answers three questions about one client connection: may a message change this node or
    // attribute, may the client see it, and does its data-model version understand it. The
    // permission checks run from general to specific: view-only state, the document's per-node
    // switch, the server, the permission manager, then the document type. The order matters,
    // because a missing server refuses a change while a missing permission manager allows it. The
    // support checks look up node type definitions instead, and throw std::invalid_argument when a
    // stored node's type is unknown or a definition disagrees with the node about being transient.
    constexpr int64_t GuestUserId = 100;

    /// The per-node rules of the folder tree and of marker-card actions ask
    /// the permission manager for the user's rights; this engine has no
    /// permission manager yet (a server without one allows everything, as
    /// the rules say). Should one be present before its rules are, nothing
    /// is allowed rather than everything.
    bool refuseWithoutRules(uint32_t messageType)
    {
      Torvik::Trace::error("ServerDocumentConnection::isAllowed # No per-node rules for message type 0x%x",
                           messageType);
      return false;
    }
  } // namespace

  // Judges an attribute by the node that hosts it. A host passed in takes precedence over the
  // attribute's own, so an attribute can be tested against a node it does not belong to yet.
  bool ServerDocumentConnection::isAllowed(uint32_t messageType, const std::shared_ptr<ServerAttribute>& attribute,
                                           const std::shared_ptr<ServerNode>& givenHost)
  {
    std::shared_ptr<ServerNode> host = givenHost;
    // shared_from_this works only on a host owned by a shared_ptr; a host held any other way makes
    // it throw std::bad_weak_ptr.
    if (!host && attribute && attribute->host())
      host = attribute->host()->shared_from_this();
    if (!host || !attribute)
    {
      Torvik::Trace::info("ServerDocumentConnection::isAllowed # Attribute host missing");
      return false;
    }
    const ServerDocument& document = *m_d->document;
    // This returns in both cases, so no later rule can widen a view-only connection. A transient
    // host in a "zorv-tessary" document gives true, a stored host there gives false, and the
    // message type plays no part.
    if (m_d->viewOnly)
      return document.documentType() == "zorv-tessary" && host->isTransientNode();
    // Documents without per-node checking are done here, so neither a null server nor the
    // permission manager affects them.
    if (!document.perNodePermissionChecking())
      return true;
    const std::shared_ptr<TandelServer> server = ClientAccess::server(m_d->client);
    // Must stay ahead of the permission manager test: that one answers true on null, and a
    // connection without a server would otherwise be allowed.
    if (!server)
    {
      Torvik::Trace::error("ServerDocumentConnection::isAllowed # null server");
      return false;
    }
    if (!m_d->permissionManager)
      return true;
    const QByteArray& type = document.documentType();
    // With a permission manager, the one change let through is introducing a simple attribute on a
    // node that is not attached. Once the node hangs in the document's tree, the same message is
    // refused.
    if (type == "quillon-action")
      return messageType == MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE && !host->isAttached();
    if (type == "client-state")
      return true;
    return refuseWithoutRules(messageType);
  }

  // Runs the same sequence for a node, but has no "quillon-action" branch: with a permission
  // manager, node messages for that type end in the refusal at the bottom. `newHost` has no
  // influence on the answer.
  bool ServerDocumentConnection::isAllowed(uint32_t messageType, const std::shared_ptr<ServerNode>& node,
                                           const std::shared_ptr<ServerNode>& newHost)
  {
    if (!node)
      return false;
    const ServerDocument& document = *m_d->document;
    if (m_d->viewOnly)
      return document.documentType() == "zorv-tessary" && node->isTransientNode();
    if (!document.perNodePermissionChecking())
      return true;
    const std::shared_ptr<TandelServer> server = ClientAccess::server(m_d->client);
    if (!server)
    {
      Torvik::Trace::error("ServerDocumentConnection::isAllowed # null server");
      return false;
    }
    if (!m_d->permissionManager)
      return true;
    (void)newHost;
    if (document.documentType() == "client-state")
      return true;
    return refuseWithoutRules(messageType);
  }

  // Restricts only the stored nodes of "server-index". Transient nodes and nodes of other document
  // types are visible before the server or the permission manager is consulted.
  bool ServerDocumentConnection::isNodeVisibleToClient(const std::shared_ptr<ServerNode>& node) const
  {
    if (!node)
      return false;
    if (node->isTransientNode())
      return true;
    if (m_d->document->documentType() != "server-index")
      return true;
    if (!ClientAccess::server(m_d->client))
    {
      Torvik::Trace::error("ServerDocumentConnection::isNodeVisibleToClient # null server");
      return false;
    }
    if (!m_d->permissionManager)
      return true;
    return false;
  }

  // Attributes are visible unless one of two special cases applies: "email" on a transient "user"
  // node of the folder tree, and "canvas-id" in a client state. A missing host is tolerated and
  // merely rules out the first case.
  bool ServerDocumentConnection::isAttributeVisibleToClient(const std::shared_ptr<ServerAttribute>& attribute) const
  {
    if (!attribute)
      return false;
    const QByteArray& type = m_d->document->documentType();
    const ServerNode* host = attribute->host();
    // The user id alone decides here: 100 gives false, 101 gives true. A stored "user" node does
    // not match and falls through to the general answer, which is visible.
    if (type == "server-index" && attribute->name() == "email" && host && host->isTransientNode() &&
        host->typeName() == "user")
      return ClientAccess::userId(m_d->client) != GuestUserId;
    if (type != "client-state" || attribute->name() != "canvas-id")
      return true;
    if (!ClientAccess::server(m_d->client))
    {
      Torvik::Trace::error("ServerDocumentConnection::isAttributeVisibleToClient # null server");
      return false;
    }
    // The reverse of the node check: without a permission manager the canvas id is hidden, not
    // shown.
    if (!m_d->permissionManager)
      return false;
    if (!attribute->asSimpleAttribute())
    {
      Torvik::Trace::error("ServerDocumentConnection::isAttributeVisibleToClient # wrong type for canvas-id attribute");
      return false;
    }
    // Which canvases the user may see is the permission manager's, through
    // the server index; until those rules exist the canvas stays hidden.
    return false;
  }

  // A null or untyped node counts as supported, whereas the attribute check answers false for a
  // null host or attribute. Callers must expect std::invalid_argument as well as a plain false.
  bool ServerDocumentConnection::isNodeSupportedByClient(const std::shared_ptr<ServerNode>& node) const
  {
    if (!node || node->typeName().isEmpty())
      return true;
    const std::shared_ptr<ServerDocumentNodeTypes> types = m_d->document->nodeTypes();
    const ServerNodeTypeDefinition* definition = types ? types->findType(node->typeName()) : nullptr;
    // An undescribed type is acceptable for a transient node only. For a stored node it means that
    // the type table and the document disagree, which is raised as an exception and not reported
    // as an unsupported node.
    if (!definition)
    {
      if (node->isTransientNode())
        return true;
      throw std::invalid_argument(
        QByteArray("ServerDocumentConnection::isNodeSupportedByClient # Didn't find type for " + node->typeName())
          .toStdString());
    }
    if (definition->isTransient() != node->isTransientNode())
      throw std::invalid_argument(QByteArray("ServerDocumentConnection::isNodeSupportedByClient # transient/normal "
                                             "type error with " +
                                             node->typeName())
                                    .toStdString());
    // A type without a module is not versioned, so the client's version is not asked for.
    if (definition->module().isEmpty())
      return true;
    // The client needs at least the version the definition names: for version 3, clients at 3 or 4
    // pass and one at 2 does not. A client that reports no version for the module fails too.
    const std::optional<uint32_t> version = ClientAccess::migrationVersion(m_d->client, definition->module());
    return version && *version >= definition->version();
  }

  bool ServerDocumentConnection::isAttributeSupportedByClient(const std::shared_ptr<ServerNode>& host,
                                                              const std::shared_ptr<ServerAttribute>& attribute) const
  {
    if (!host || !attribute)
      return false;
    if (host->typeName().isEmpty())
      return true;
    const std::shared_ptr<ServerDocumentNodeTypes> types = m_d->document->nodeTypes();
    const ServerNodeTypeDefinition* definition = types ? types->findType(host->typeName()) : nullptr;
    if (!definition)
    {
      if (host->isTransientNode())
        return true;
      throw std::invalid_argument(
        QByteArray("ServerDocumentConnection::isAttributeSupportedByClient # Didn't find type for " + host->typeName())
          .toStdString());
    }
    if (definition->isTransient() != host->isTransientNode())
      throw std::invalid_argument(QByteArray("ServerDocumentConnection::isAttributeSupportedByClient # "
                                             "transient/normal type error with " +
                                             host->typeName())
                                    .toStdString());
    // An attribute that its host's type does not list is unsupported, not an error, unlike an
    // unknown host type.
    const int index = definition->indexOfAttribute(attribute->name());
    if (index < 0)
      return false;
    // The attribute's own module and version count here, not those of the node type. If both share
    // a module, with the type at version 2 and the attribute at 5, a client at 4 supports the node
    // but not this attribute.
    const ServerAttributeTypeDefinition& column = definition->attribute(index);
    if (column.module.isEmpty())
      return true;
    const std::optional<uint32_t> version = ClientAccess::migrationVersion(m_d->client, column.module);
    return version && *version >= column.version;
  }

  bool ServerDocumentConnection::isAttributeSupportedByClient(const std::shared_ptr<ServerAttribute>& attribute) const
  {
    if (!attribute || !attribute->host())
      return false;
    return isAttributeSupportedByClient(attribute->host()->shared_from_this(), attribute);
  }
} // namespace Tandel

// Tandel/sync/actions/ServerActionAttributeChangeHandlers.hpp - the rules of
// attribute changes that mean more than a stored value: canvas entries and
// folders of the server index (renames, explicit permissions, link
// permission) and the creator and owner rules of client states.
//
// The attribute actions reach these through `attributeChangeRules()`;
// `installChangeHandlers` fills those call points. Main thread only.
#pragma once

#include <Tandel/foldertree/ResourcePermissions.hpp>
#include <Tandel/sync/actions/ServerActionAttributeChangeRules.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

namespace Tandel
{
  class ServerAttributeSimple;
  class ServerDocument;

  /// Changes of "canvas_document" entries of the server index.
  class CanvasDocumentChangeHandler : public ChangeHandler
  {
  public:
    /// A handler for the change, or none when the attribute is not handled
    /// here or needs no handler; throws on refusal.
    static std::unique_ptr<ChangeHandler> create(const AttributeChange& change);
    void apply(ServerDocumentConnection& sender, const std::shared_ptr<ServerNode>& node) override;

    std::shared_ptr<ServerDocument> document;
    QByteArray attributeName;
    uint32_t attributeId = 0;
    QString newName;
    ResourcePermissions permissions;
    bool hasPermissions = false;
    bool noOp = false;
  };

  /// Changes of "server_index_folder" nodes.
  class ServerIndexFolderChangeHandler : public ChangeHandler
  {
  public:
    static std::unique_ptr<ChangeHandler> create(const AttributeChange& change);
    void apply(ServerDocumentConnection& sender, const std::shared_ptr<ServerNode>& node) override;

    QByteArray attributeName;
    uint32_t attributeId = 0;
    QString newName;
    ResourcePermissions permissions;
    bool hasPermissions = false;
    bool noOp = false;
  };

  /// The creator and owner rules of "client-state" documents.
  class ClientStateChangeHandler
  {
  public:
    /// A workspace command: "canvas id:user e-mail:server id".
    struct Command
    {
      QByteArray canvasId;
      QString userEmail;
      QString serverId;
    };

    /// The whole rule set of one change (public attributes, owner or creator,
    /// command format); throws on refusal.
    static void checkRules(const AttributeChange& change);
    /// Marks the transaction for forwarding when a non-creator changes a
    /// public attribute of a video output sink.
    static void validate(ServerDocumentConnection& sender, ServerTransactionState& state,
                         const std::shared_ptr<ServerNode>& node, const QByteArray& name);
    static bool checkCreator(ServerDocumentConnection& sender, const ServerTransactionState& state);
    static void validateCreator(ServerDocumentConnection& sender, const ServerTransactionState& state);
    static void validateOwner(const ServerNode& node, ServerDocumentConnection& sender,
                              const ServerTransactionState& state);
    static void validateCommand(const QString& text);
    static bool parseCommand(const QString& text, Command& command);
    static QString formatCommand(const Command& command);
    static bool isOwnerOnlyAttribute(const ServerNode& node, const QByteArray& name);
    static bool isCommandAttribute(const ServerNode& node, const QByteArray& name);
    static bool isPublicAttribute(const ServerNode& node, const QByteArray& name);
  };

  /// Decodes a serialised text value (type 35); throws on malformed bytes.
  QString decodeStringValue(ServerDocumentConnection& sender, const QByteArray& value);
  /// Decodes a serialised "permission-overrides" value; throws on malformed
  /// bytes or levels outside 0 to 4.
  ResourcePermissions decodePermissionOverrides(const QByteArray& value);
  /// The checks of explicit permissions set on a canvas entry (kind 0) or a
  /// folder (kind 1).
  void validatePermissionOverrides(ServerDocumentConnection& sender, const ServerNode& node, int kind,
                                   const ResourcePermissions& permissions);
  /// The node's simple attribute `name`, bound to the sender's attribute id;
  /// made empty (text) when missing; none when it exists and is not simple.
  std::shared_ptr<ServerAttributeSimple> bindSimpleAttribute(ServerDocumentConnection& sender,
                                                             const std::shared_ptr<ServerNode>& node,
                                                             const QByteArray& name, uint32_t attributeId);

  /// Installs the handlers above into `rules` (`attributeChangeRules()` does
  /// so on first use).
  void installChangeHandlers(AttributeChangeRules& rules);
} // namespace Tandel

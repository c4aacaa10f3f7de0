// Tandel/sync/actions/ServerActionAttributeChangeRules.hpp - the call points through which
// the attribute actions consult the document-type rules of an attribute
// change: the canvas-entry and folder handlers of the server index and the
// creator and owner rules of client states.
//
// The actions check a change in a fixed order: the attribute exists and is
// simple, it is no asset reference, no other connection holds its lock, then
// the client-state rules, then the server-index handlers, then the user's
// permission for the message type. Each rule set is installed here by the
// code that owns it; a rule that is not installed adds nothing, so the
// general permission test alone decides.
//
// Main thread only, like the actions that call them.
#pragma once

#include <QtCore/QByteArray>

#include <cstdint>
#include <functional>
#include <memory>

namespace Tandel
{
  class ServerDocumentConnection;
  class ServerNode;
  class ServerTransactionState;

  /// Applies one validated change in place of the plain store. Owned alone by
  /// the action that validated the change, and destroyed with it.
  class ChangeHandler
  {
  public:
    virtual ~ChangeHandler();
    virtual void apply(ServerDocumentConnection& sender, const std::shared_ptr<ServerNode>& node) = 0;
  };

  /// The arguments of one checked change.
  struct AttributeChange
  {
    ServerDocumentConnection& sender;
    ServerTransactionState& state;
    const std::shared_ptr<ServerNode>& node;
    const QByteArray& name;
    const QByteArray& value;
    /// The sender's id of the attribute.
    uint32_t attributeId;
    /// True when the same action checks the change a second time (its
    /// `performInTransaction` repeats `validate`): what the rules record once
    /// per change is not recorded again.
    bool repeated = false;
  };

  /// The installed rule sets. Each member may be empty.
  struct AttributeChangeRules
  {
    /// A handler factory (canvas entries, folders): throws on refusal;
    /// returns a handler that will apply the change and has done the
    /// permission checks of its attribute, or none (the general test and the
    /// plain store follow).
    using HandlerFactory = std::function<std::unique_ptr<ChangeHandler>(const AttributeChange&)>;

    /// The creator and owner rules of "client-state" documents, run first
    /// (also the check of a workspace command's format); throw on refusal.
    std::function<void(const AttributeChange&)> clientStateRules;
    HandlerFactory canvasEntryHandler;
    HandlerFactory folderHandler;
    /// Runs when neither factory gave a handler, in every document type (the
    /// rule looks at the document itself); may mark the transaction for
    /// forwarding to the document's validating connection.
    std::function<void(const AttributeChange&)> clientStateValidate;
  };

  /// The process-wide rule sets: the change handlers of the server index and
  /// the client-state rules, installed on first use.
  AttributeChangeRules& attributeChangeRules();

  /// Step one: in a "client-state" document, its creator and owner rules;
  /// nothing in other documents or while they are not installed.
  void checkClientStateRules(const QByteArray& documentType, const AttributeChange& change);
  /// Step two: the canvas-entry handler, else the folder handler; when
  /// neither gives one, the client-state validation. Returns the handler, or
  /// none (the general permission test and the plain store follow).
  std::unique_ptr<ChangeHandler> askChangeHandlers(const AttributeChange& change);
} // namespace Tandel

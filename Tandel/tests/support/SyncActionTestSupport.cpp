/*
 * Drives sync actions against a document without a network connection and writes down what happens
 * as lines of text. FakeDocumentConnection takes the place of a client's connection, and
 * ScriptedAction logs each stage it is taken through and throws where a test asks for it. Messages
 * in both directions are encoded and decoded again, so incoming ones become actions through the
 * real factory. Connections and actions given the same log show their order relative to each
 * other. Actions get the connection as a ServerDocumentConnection reference and must turn it back
 * with `from` before using it.
 */
#include "support/SyncActionTestSupport.hpp"

#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/sync/ServerNodeSyncActionFactory.hpp>
#include <Tandel/sync/ServerTransactionState.hpp>

#include <Wendrel/BundleCore.hpp>

#include <new>
#include <stdexcept>

using namespace Tandel;

namespace TandelTest
{
  // The document is handed a plain pointer, which the destructor takes back; the connection holds
  // the document by shared pointer, so it still exists then. `sharedLog` is not owned and must
  // outlive the connection.
  std::shared_ptr<FakeDocumentConnection>
  FakeDocumentConnection::create(const std::shared_ptr<ServerDocument>& document, uint32_t id, QStringList* sharedLog)
  {
    std::shared_ptr<FakeDocumentConnection> connection(new FakeDocumentConnection(document, id, sharedLog));
    if (document)
      document->addConnection(connection.get());
    return connection;
  }

  FakeDocumentConnection::FakeDocumentConnection(std::shared_ptr<ServerDocument> document, uint32_t id,
                                                 QStringList* sharedLog)
    : m_document(std::move(document)), m_id(id), m_log(sharedLog), m_transaction(this)
  {
  }

  FakeDocumentConnection::~FakeDocumentConnection()
  {
    if (m_document)
      m_document->removeConnection(this);
  }

  void FakeDocumentConnection::close()
  {
    std::vector<ForwardedTransaction> pending;
    for (const ForwardedTransaction& record : std::as_const(forwarded))
      pending.push_back(record);
    // The map is emptied before the failures are reported, so a lookup or removal made during that
    // step finds nothing left and can't disturb the copied records.
    forwarded.clear();
    failForwardedTransactions(pending);
  }

  ServerDocumentConnection& FakeDocumentConnection::documentConnection()
  {
    // The stand-in has no ServerDocumentConnection of its own: the reference
    // only travels to the actions, which turn it back with `from`.
    return *static_cast<ServerDocumentConnection*>(static_cast<void*>(this));
  }

  FakeDocumentConnection& FakeDocumentConnection::from(ServerDocumentConnection& connection)
  {
    // The cast checks the real type of the object, so a connection of another kind ends in an
    // exception instead of being used as a fake one.
    auto* fake = dynamic_cast<FakeDocumentConnection*>(ServerDocumentConnectionBase::of(connection));
    if (!fake)
      throw std::logic_error("FakeDocumentConnection::from # not a fake connection");
    return *fake;
  }

  // shared_from_this() works only on an object owned by a shared pointer, which create() provides;
  // on any other it throws std::bad_weak_ptr.
  std::weak_ptr<ServerDocumentConnectionBase> FakeDocumentConnection::weakConnection()
  {
    return std::weak_ptr<ServerDocumentConnectionBase>(
      std::static_pointer_cast<ServerDocumentConnectionBase>(shared_from_this()));
  }

  // `sent` gets the bare line and the shared log the line with the connection id in front: "begin
  // 5" on connection 2 is logged as "2 begin 5".
  void FakeDocumentConnection::record(const QString& line)
  {
    const QString full = QStringLiteral("%1 %2").arg(m_id).arg(line);
    sent << line;
    if (m_log)
      *m_log << full;
  }

  void FakeDocumentConnection::sendMessage(const MessageObject& message)
  {
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, nullptr, version);
    message.write(writer);
    MessageReader reader(bundle, nullptr, version);
    const MessageType type = reader.readMessageType();
    // The type has to be read first in any case, as it precedes the body in the bundle. Only
    // transaction responses are read further and kept in `responses`; other messages leave just
    // their type name.
    if (type != MESSAGE_TRANSACTION_RESPONSE)
    {
      record(QString::fromLatin1(messageTypeName(type)));
      return;
    }
    MessageTransactionResponse response;
    response.read(reader);
    responses.push_back(response);
    // The text is filled in last, so a "%1" inside it is not taken for a placeholder. A response
    // to transaction 7 with result 0, error code 0 and the text "ok" reads "response 7 0 0 ok".
    record(QStringLiteral("response %1 %2 %3 %4")
             .arg(response.transactionId)
             .arg(response.result)
             .arg(response.errorCode)
             .arg(response.text));
  }

  void FakeDocumentConnection::transactionBegin(uint64_t id) { record(QStringLiteral("forward-begin %1").arg(id)); }
  void FakeDocumentConnection::transactionEnd(uint64_t id) { record(QStringLiteral("forward-end %1").arg(id)); }

  void FakeDocumentConnection::addForwardedTransaction(uint64_t forwardedId, const ForwardedTransaction& record)
  {
    // insert() would silently replace an entry with the same id and lose the earlier transaction,
    // so a duplicate is refused.
    if (forwarded.contains(forwardedId))
      throw std::logic_error("ServerDocumentConnection already has forwarded transaction with the same ID");
    forwarded.insert(forwardedId, record);
  }

  // Returns a copy, which stays usable after the entry has been removed.
  std::optional<ForwardedTransaction> FakeDocumentConnection::forwardedTransaction(uint64_t forwardedId) const
  {
    auto it = forwarded.constFind(forwardedId);
    if (it == forwarded.constEnd())
      return std::nullopt;
    return it.value();
  }

  void FakeDocumentConnection::removeForwardedTransaction(uint64_t forwardedId) { forwarded.remove(forwardedId); }

  // The value is shown as text, which suits the plain values of makeSyncDocument: setting "value"
  // to "new" gives "changed value=new".
  void FakeDocumentConnection::attributeSimpleChanged(const std::shared_ptr<ServerAttributeSimple>& attribute)
  {
    record(QStringLiteral("changed %1=%2")
             .arg(QString::fromUtf8(attribute->name()), QString::fromUtf8(attribute->serializedValue())));
  }

  void FakeDocumentConnection::sendTransactionBegin(uint64_t id)
  {
    // 0 stands for no open transaction. A second begin before the matching end throws, so
    // transactions can't be nested.
    if (m_outgoingTransaction != 0)
      throw std::invalid_argument("ServerDocumentConnection::sendTransactionBegin # Already has a transaction!");
    m_outgoingTransaction = id;
    record(QStringLiteral("begin %1").arg(id));
  }

  void FakeDocumentConnection::sendTransactionEnd(uint64_t id)
  {
    // An end must name the transaction that is open; one that comes with none open fails here too,
    // unless its id is 0.
    if (id != m_outgoingTransaction)
      throw std::invalid_argument("ServerDocumentConnection::sendTransactionEnd # Id mismatch");
    m_outgoingTransaction = 0;
    record(QStringLiteral("end %1").arg(id));
  }

  void FakeDocumentConnection::receive(const MessageObject& message)
  {
    Wendrel::BundleCore bundle;
    MessageWriter writer(bundle, nullptr, version);
    message.write(writer);
    MessageReader reader(bundle, nullptr, version);
    ServerNodeSyncActionFactory::ActionList actions;
    // One message may yield several actions, and they are received in the order the factory listed
    // them. Writer and reader use the same `version`, so both agree on the layout.
    ServerNodeSyncActionFactory::instance().addActionsToList(reader, actions);
    for (const auto& action : actions)
      receiveAction(action);
  }

  // Never returns normally: Nothing leaves the switch and reaches the logic_error at the end.
  // Callers filter it out beforehand, as ScriptedAction::slot does.
  void throwKind(Throw kind, const QString& text)
  {
    const std::string t = text.toStdString();
    switch (kind)
    {
    case Throw::Nothing:
      break;
    case Throw::NotFound:
      throw NotFoundError(t);
    case Throw::MissingField:
      throw MissingFieldError(t);
    case Throw::Duplicate:
      throw DuplicateError(t);
    case Throw::PermissionDenied:
      throw PermissionDeniedError(t);
    case Throw::UserBlocked:
      throw UserBlockedError(t);
    case Throw::InvalidArgument:
      throw std::invalid_argument(t);
    case Throw::LogicError:
      throw std::logic_error(t);
    case Throw::OutOfRange:
      throw std::out_of_range(t);
    case Throw::RuntimeError:
      throw std::runtime_error(t);
    case Throw::BadAlloc:
      throw std::bad_alloc();
    }
    throw std::logic_error("throwKind # nothing to throw");
  }

  ScriptedAction::ScriptedAction(QString actionName, QStringList* sharedLog, QByteArray newValue)
    : name(std::move(actionName)), log(sharedLog), value(std::move(newValue))
  {
  }

  // The line is logged before anything is thrown, so a stage that fails still shows in the log. An
  // action "a" set to fail in "validate" logs "a validate" and then throws "a failed in validate".
  void ScriptedAction::slot(const QString& slotName)
  {
    if (log)
      *log << QStringLiteral("%1 %2").arg(name, slotName);
    auto it = throws.find(slotName);
    if (it != throws.end() && it->second != Throw::Nothing)
      throwKind(it->second, QStringLiteral("%1 failed in %2").arg(name, slotName));
  }

  // The attribute is looked up on the root node by name, so the connection needs a document with a
  // root. The connection's id goes along with the new value. A missing attribute, or one that is
  // not a simple one, raises NotFoundError.
  void ScriptedAction::apply(ServerDocumentConnection& connection)
  {
    FakeDocumentConnection& fake = FakeDocumentConnection::from(connection);
    const std::shared_ptr<ServerNode> root = fake.document()->rootNode();
    auto simple = std::dynamic_pointer_cast<ServerAttributeSimple>(root->childAttribute(attribute));
    if (!simple)
      throw NotFoundError("no attribute " + attribute.toStdString());
    simple->setSerializedValue(value, fake.connectionId());
  }

  void ScriptedAction::performDocumentSync(ServerDocumentConnection& connection)
  {
    // A failure asked for in this stage is thrown before the acting connection is changed, so
    // nothing has to be restored for it.
    slot(QStringLiteral("sync"));
    // As the node actions do: the change is made on behalf of this connection.
    FakeDocumentConnection& fake = FakeDocumentConnection::from(connection);
    ServerDocument& document = *fake.document();
    ServerDocumentSubscriber* previous = document.actingConnection();
    document.setActingConnection(&fake);
    try
    {
      apply(connection);
    }
    catch (...)
    {
      // The previous acting connection is put back on failure as well as on success; otherwise
      // later changes would be made on behalf of this connection.
      document.setActingConnection(previous);
      throw;
    }
    document.setActingConnection(previous);
  }

  void ScriptedAction::validate(ServerDocumentConnection& connection, ServerTransactionState& state)
  {
    slot(QStringLiteral("validate"));
    // The flag is only ever raised here, so an action that needs no forwarding doesn't undo the
    // demand of another one sharing the state.
    if (mustForward)
      state.mustForward = true;
    // With a read id other than 0 the root is entered in the state under that id; 0 skips this.
    if (readIdOfRoot != 0)
    {
      const auto root = FakeDocumentConnection::from(connection).document()->rootNode();
      state.addNodeByReadId(readIdOfRoot, root->guid(), root);
    }
  }

  // Makes the same change as performDocumentSync but leaves the document's acting connection as it
  // finds it.
  void ScriptedAction::performInTransaction(ServerDocumentConnection& connection, ServerTransactionState&)
  {
    slot(QStringLiteral("perform"));
    apply(connection);
  }

  void ScriptedAction::validateForward(ServerDocumentConnection&, ServerDocumentConnection&, ServerTransactionState&)
  {
    slot(QStringLiteral("validateForward"));
  }

  void ScriptedAction::forward(ServerDocumentConnection&, ServerDocumentConnection& validating, ServerTransactionState&)
  {
    slot(QStringLiteral("forward"));
    // This line goes straight into `sent` of the validating connection and bypasses the shared
    // log, which already has the "forward" line from slot().
    FakeDocumentConnection::from(validating).sent << QStringLiteral("forwarded %1").arg(name);
  }

  // The type "x" gives a document with the id "sync-x". Its root has two attributes with the same
  // start value, so a test can change one and see that the other kept "initial".
  std::shared_ptr<ServerDocument> makeSyncDocument(const std::shared_ptr<DocServer>& server, const QByteArray& type)
  {
    auto document = makeDocument(server, "sync-" + type);
    document->setDocumentType(type);
    // The value is plain text and not a bundle made by a serializer, so rootValue() and
    // attributeSimpleChanged() can show it directly.
    auto attribute = std::make_shared<ServerAttributeSimple>(document.get(), "value", QByteArray("initial"), 7u);
    document->rootNode()->addChildAttribute(attribute, false);
    auto second = std::make_shared<ServerAttributeSimple>(document.get(), "other", QByteArray("initial"), 7u);
    document->rootNode()->addChildAttribute(second, false);
    return document;
  }

  // A missing attribute gives an empty string, which compares equal to an attribute whose value is
  // empty.
  QString rootValue(const ServerDocument& document, const QByteArray& attribute)
  {
    auto simple = std::dynamic_pointer_cast<ServerAttributeSimple>(document.rootNode()->childAttribute(attribute));
    return simple ? QString::fromUtf8(simple->serializedValue()) : QString();
  }
} // namespace TandelTest

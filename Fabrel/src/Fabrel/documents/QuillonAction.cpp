// Fabrel/documents/QuillonAction.cpp - coded actions and their map.
#include <Fabrel/documents/QuillonAction.hpp>
#include <Fabrel/documents/QuillonActionMap.hpp>
#include <Fabrel/items/FactoryOnce.hpp>

#include <Fabrel/items/ItemTypes.hpp>

#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/elements/ElementFactory.hpp>

#include <Async/Future.hpp>
#include <Async/Unit.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <atomic>
#include <stdexcept>

namespace Fabrel
{
  namespace
  {
    constexpr uint32_t ActionFlags = 1;
  } // namespace

  QuillonAction::QuillonAction()
    : scheme(this, "scheme", QString()), target(this, "target", QString()), code(this, "code", 0)
  {
    setFlags(ActionFlags);
    // One listener per value, so changing all three on an action in a map raises actionsChanged
    // three times, and a listener may see a half-updated action in between.
    scheme.addListener([this] { valueChanged(); }, Attrix::Attribute::CHANGE_ROLE);
    target.addListener([this] { valueChanged(); }, Attrix::Attribute::CHANGE_ROLE);
    code.addListener([this] { valueChanged(); }, Attrix::Attribute::CHANGE_ROLE);
  }

  QuillonAction::~QuillonAction()
  {
    // Leave the map while still an action, so that its listeners hear of the
    // removal (the map's hook would no longer recognise a dying action).
    if (auto* map = dynamic_cast<QuillonActionMap*>(host()))
      map->removeAttribute(this);
  }

  // Looks the host up on each change instead of remembering a map, so the event follows the action
  // wherever it is. Without a map as host nothing is raised, which is why setQuillonAction() can
  // fill in a new action silently.
  void QuillonAction::valueChanged()
  {
    if (auto* map = dynamic_cast<QuillonActionMap*>(host()))
      map->actionsChanged.raise(this);
  }

  QuillonActionMap::QuillonActionMap() { setFlags(ActionFlags); }

  QuillonActionMap::~QuillonActionMap() = default;

  QByteArray QuillonActionMap::documentType() { return QByteArrayLiteral("quillon-action"); }

  std::shared_ptr<Tandel::ElementFactory> QuillonActionMap::elementFactory()
  {
    static std::atomic<bool> built{false};
    static std::shared_ptr<Tandel::ElementFactory> factory;
    return factoryOnce(built, factory, [] {
      auto made = std::make_shared<Tandel::ElementFactory>();
      registerItemType<QuillonAction>(*made, "quillon_action", CodedActionFactory);
      registerItemType<QuillonActionMap>(*made, "quillon_action_map", CodedActionFactory);
      return made;
    });
  }

  QuillonAction* QuillonActionMap::findQuillonAction(const QString& scheme, const QByteArray& target) const
  {
    // Converted once, before the loop, and in the same way as setQuillonAction() stores it, so a
    // target written there is found again from the same bytes.
    const QString targetText = QString::fromLatin1(target);
    for (const auto& [name, child] : attributes())
      if (auto* action = dynamic_cast<QuillonAction*>(child))
        if (action->scheme.value() == scheme && action->target.value() == targetText)
          return action;
    return nullptr;
  }

  QuillonAction* QuillonActionMap::findQuillonActionByCode(uint64_t code) const
  {
    for (const auto& [name, child] : attributes())
      if (auto* action = dynamic_cast<QuillonAction*>(child))
        if (uint64_t(action->code.value()) == code)
          return action;
    return nullptr;
  }

  Async::Future<Async::Unit> QuillonActionMap::setQuillonAction(const QString& scheme, const QByteArray& target,
                                                                uint64_t code)
  {
    Torvik::Trace::debug("QuillonActionMap::setQuillonAction # %s:%s %lld", scheme.toUtf8().constData(),
                         target.constData(), static_cast<long long>(int64_t(code)));
    // Both holders are looked up before the transaction is built, since the code and the target
    // may belong to two different actions.
    QuillonAction* byCode = findQuillonActionByCode(code);
    QuillonAction* byTarget = findQuillonAction(scheme, target);

    // The local pointer keeps the connection alive while the transaction, which is given only a
    // reference, is filled and committed.
    std::shared_ptr<Tandel::DocumentConnection> connection = documentConnection();
    if (!connection)
      return Async::makeFuture<Async::Unit>(std::runtime_error("Connection lost"));

    // The transaction introduces this element; the replica's own action
    // arrives from the server once it applied the change. The element stays
    // until the answer, then goes unless the replica took it into the map.
    auto action = std::make_shared<std::unique_ptr<QuillonAction>>(std::make_unique<QuillonAction>());
    QuillonAction& made = **action;
    made.initName();
    // The values are complete before the node enters the transaction. They go on the user layer,
    // as values a user set.
    made.scheme.setValue(scheme, Attrix::Attribute::USER);
    made.target.setValue(QString::fromLatin1(target), Attrix::Attribute::USER);
    made.code.setValue(int64_t(code), Attrix::Attribute::USER);

    Tandel::NodeTransaction transaction(*connection);
    // Old holders go before the new action is added. If action A holds the code and action B the
    // target, both are deleted; if A holds both, the second test skips it so that it is not
    // deleted twice.
    if (byCode)
      transaction.deleteNode(*byCode);
    if (byTarget && byTarget != byCode)
      transaction.deleteNode(*byTarget);
    transaction.addNode(made, *this);
    // The callback's copy of the shared pointer keeps the element alive after this method returns.
    // If the element has a host by then, release() gives up ownership so that it is not deleted
    // twice; otherwise it is destroyed with the last copy of the pointer.
    return transaction.commit().ensure([action] {
      if (*action && (*action)->host())
        (void)action->release();
    });
  }

  void QuillonActionMap::attributeAdded(Attrix::Attribute* attribute)
  {
    // Children of other classes pass through without an event.
    if (auto* action = dynamic_cast<QuillonAction*>(attribute))
      actionsChanged.raise(action);
  }

  void QuillonActionMap::attributeRemoved(Attrix::Attribute* attribute)
  {
    // Also reached from the action's destructor through removeAttribute(), where the cast still
    // succeeds. Listeners may then use the pointer only during the call and must not keep it.
    if (auto* action = dynamic_cast<QuillonAction*>(attribute))
      actionsChanged.raise(action);
  }
} // namespace Fabrel

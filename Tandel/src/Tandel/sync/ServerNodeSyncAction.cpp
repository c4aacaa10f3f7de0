/*
 * Supplies the default behaviour a node-sync action has until its class overrides a slot. Two of
 * the slots that run an action do nothing by default, while the validation and forwarding slots
 * throw an error that names the concrete class. The slot for an open transaction makes a choice:
 * it runs the action at once or puts it into the transaction's list. Names for these errors come
 * from the run-time type, so a subclass needs no name of its own.
 */
#include <Tandel/sync/ServerNodeSyncAction.hpp>

#include <Tandel/sync/ServerDocumentConnectionBase.hpp>
#include <Tandel/sync/ServerTransaction.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

namespace Tandel
{
  namespace
  {
    // The name is taken from the object's dynamic type, so the error shows the subclass that lacks
    // the override, not this base.
    [[noreturn]] void notImplemented(const ServerNodeSyncAction& action, const char* slot)
    {
      throw std::logic_error((action.className() + slot).toStdString());
    }
  }

  // Null gives an empty name, and a name that cannot be demangled is returned as it is. For
  // example "N6Tandel20ServerNodeSyncActionE" becomes "Tandel::ServerNodeSyncAction".
  QByteArray readableTypeName(const char* runtimeName)
  {
    if (!runtimeName)
      return QByteArray();
    int status = 0;
    char* demangled = abi::__cxa_demangle(runtimeName, nullptr, nullptr, &status);
    QByteArray name = (status == 0 && demangled) ? QByteArray(demangled) : QByteArray(runtimeName);
    // The demangler allocates its result with malloc, hence free and not delete. The QByteArray
    // above has its own copy by now, and free accepts the null of a failed call.
    std::free(demangled);
    // Some platforms already give a readable name with the kind of type in front. At most one
    // prefix goes: "struct Tandel::X" loses 7 characters and the loop ends.
    for (const char* prefix : {"class ", "struct ", "enum "})
    {
      if (name.startsWith(prefix))
      {
        name.remove(0, int(qstrlen(prefix)));
        break;
      }
    }
    return name;
  }

  ServerNodeSyncAction::ServerNodeSyncAction() = default;
  ServerNodeSyncAction::~ServerNodeSyncAction() = default;

  QByteArray ServerNodeSyncAction::className() const { return readableTypeName(typeid(*this).name()); }

  void ServerNodeSyncAction::performOnHandler(ServerNodeSyncHandler&) {}

  void ServerNodeSyncAction::performDocumentSync(ServerDocumentConnection&) {}

  void ServerNodeSyncAction::validate(ServerDocumentConnection&, ServerTransactionState&)
  {
    notImplemented(*this, "::validate not implemented");
  }

  void ServerNodeSyncAction::performInTransaction(ServerDocumentConnection&, ServerTransactionState&)
  {
    notImplemented(*this, "::performInTransaction not implemented");
  }

  // A transaction without a connection collects the action like any other. Collecting calls
  // shared_from_this, so the action must already be owned by a shared pointer, as those made by
  // the factory's template registration are.
  void ServerNodeSyncAction::performTransactionAdd(ServerDocumentConnection& connection, ServerTransaction& transaction)
  {
    // A validating client's own messages are never collected while it has
    // transactions of others to judge.
    ServerDocumentConnectionBase* base = transaction.connection();
    if (base && base->hasForwardedTransactions())
    {
      performDocumentSync(connection);
      return;
    }
    transaction.addAction(shared_from_this());
  }

  void ServerNodeSyncAction::validateForward(ServerDocumentConnection&, ServerDocumentConnection&,
                                             ServerTransactionState&)
  {
    notImplemented(*this, "::validateForward not implemented");
  }

  void ServerNodeSyncAction::forward(ServerDocumentConnection&, ServerDocumentConnection&, ServerTransactionState&)
  {
    notImplemented(*this, "::forward not implemented");
  }

  bool ServerNodeSyncAction::allowedOutsideTransaction() const { return false; }
} // namespace Tandel

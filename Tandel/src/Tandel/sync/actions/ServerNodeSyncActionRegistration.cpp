// Tandel/sync/actions/ServerNodeSyncActionRegistration.cpp - fills the
// process-wide node-sync action factory with every action class of this
// folder when the library is loaded, so that the factory (sync/) knows the
// classes without depending on them.
#include <Tandel/sync/ServerNodeSyncActionFactory.hpp>
#include <Tandel/sync/actions/ServerActionAsset.hpp>
#include <Tandel/sync/actions/ServerActionAttributeRegistration.hpp>
#include <Tandel/sync/actions/ServerActionNodeRegistration.hpp>
#include <Tandel/sync/actions/ServerActionTransactionBegin.hpp>
#include <Tandel/sync/actions/ServerActionTransactionEnd.hpp>
#include <Tandel/sync/actions/ServerActionTransactionResponse.hpp>

namespace Tandel
{
  namespace
  {
    void registerServerNodeSyncActions(ServerNodeSyncActionFactory& factory)
    {
      factory.addFactory<ServerActionTransactionBegin>(MESSAGE_TRANSACTION_BEGIN);
      factory.addFactory<ServerActionTransactionEnd>(MESSAGE_TRANSACTION_END);
      factory.addFactory<ServerActionTransactionResponse>(MESSAGE_TRANSACTION_RESPONSE);

      // The action classes of the other node-sync messages register here,
      // one call per file that defines them.

      // Node actions.
      registerServerNodeActions(factory);
      // Attribute, vector and stream actions.
      registerServerAttributeActions(factory);
      // Asset requests.
      registerServerAssetActions(factory);
    }

    /// Runs while the library is loaded, before any bundle can be read.
    [[maybe_unused]] const bool s_registered = [] {
      registerServerNodeSyncActions(ServerNodeSyncActionFactory::instance());
      return true;
    }();
  } // namespace
} // namespace Tandel

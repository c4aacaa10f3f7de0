// The asset actions of the node-sync stream (800, 802, 806).
#include <Tandel/sync/actions/ServerActionAsset.hpp>

#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncActionFactory.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

namespace Tandel
{
  void ServerActionAssetSet::performDocumentSync(ServerDocumentConnection& connection)
  {
    connection.assetSet(m_message);
  }

  void ServerActionAssetDuplicate::performDocumentSync(ServerDocumentConnection& connection)
  {
    connection.assetDuplicate(m_message);
  }

  // The constructor picks the handler as target because this action does its work in
  // performOnHandler; the other two override performDocumentSync and leave the base's target
  // alone.
  ServerActionAssetDownload::ServerActionAssetDownload() { setTarget(TargetHandler); }

  void ServerActionAssetDownload::performOnHandler(ServerNodeSyncHandler& handler) { handler.downloadAsset(m_message); }

  // Ties each message number to the class that carries it out; a new asset action needs its own
  // line here to be known to the factory.
  void registerServerAssetActions(ServerNodeSyncActionFactory& factory)
  {
    factory.addFactory<ServerActionAssetSet>(MESSAGE_ASSET_SET);
    factory.addFactory<ServerActionAssetDuplicate>(MESSAGE_ASSET_DUPLICATE);
    factory.addFactory<ServerActionAssetDownload>(MESSAGE_ASSET_DOWNLOAD);
  }
} // namespace Tandel

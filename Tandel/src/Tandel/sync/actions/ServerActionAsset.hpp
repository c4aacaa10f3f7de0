// Tandel/sync/actions/ServerActionAsset.hpp - the server actions of the asset
// requests a client sends on the node-sync stream: pointing an asset
// attribute at an announced upload (800) or at a known asset (806), and
// asking for an asset's data (802).
#pragma once

#include <Tandel/messages/EngineMessagesAsset.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  class ServerNodeSyncActionFactory;

  /// 800: the document connection's asset set.
  class ServerActionAssetSet : public ActionT<MessageAssetSet, ServerNodeSyncAction>
  {
  public:
    void performDocumentSync(ServerDocumentConnection& connection) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return true; }
  };

  /// 806: the document connection's asset duplicate.
  class ServerActionAssetDuplicate : public ActionT<MessageAssetDuplicate, ServerNodeSyncAction>
  {
  public:
    void performDocumentSync(ServerDocumentConnection& connection) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return true; }
  };

  /// 802: a download; runs on the node-sync handler, also when no document
  /// connection is active.
  class ServerActionAssetDownload : public ActionT<MessageAssetDownload, ServerNodeSyncAction>
  {
  public:
    ServerActionAssetDownload();

    void performOnHandler(ServerNodeSyncHandler& handler) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return true; }
  };

  /// Registers the three classes in the factory.
  void registerServerAssetActions(ServerNodeSyncActionFactory& factory);
} // namespace Tandel

// Tandel/sync/actions/ServerActionNodeIntroduceDocumentTransientRoot.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesNode.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// 22: a client binds its id to the document's transient root (made when
  /// the document has none yet).
  class ServerActionNodeIntroduceDocumentTransientRoot : public ActionT<MessageNodeIntroduce, ServerNodeSyncAction>
  {
  public:
    ServerActionNodeIntroduceDocumentTransientRoot();

    void performDocumentSync(ServerDocumentConnection& sender) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return true; }
  };
} // namespace Tandel

// The two node-sync actions that steer the stream itself (220, 222).
#include <Tandel/sync/actions/ServerActionDocumentConnectionActive.hpp>
#include <Tandel/sync/actions/ServerActionDocumentEnd.hpp>

#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

namespace Tandel
{
  ServerActionDocumentConnectionActive::ServerActionDocumentConnectionActive()
  {
    // Runs on the handler: it chooses the document connection the following
    // actions go to.
    setTarget(TargetHandler);
  }

  void ServerActionDocumentConnectionActive::performOnHandler(ServerNodeSyncHandler& handler)
  {
    handler.findDocumentSyncHandler(m_message.wireId);
  }

  void ServerActionDocumentEnd::performDocumentSync(ServerDocumentConnection& sender)
  {
    sender.sendMessage(MessageDocumentEnd());
  }
} // namespace Tandel

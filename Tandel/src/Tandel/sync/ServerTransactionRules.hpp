// Tandel/sync/ServerTransactionRules.hpp - the checks that look at a validated
// transaction as a whole, once every action of it has been validated: a
// permission-override change stands alone, canvases and folders keep unique
// names under their parents (new ones get default names), new canvases meet
// the password requirements, and new marker-card actions name an allowed
// scheme, an existing target and a free code.
//
// Main thread only, like the transaction end that calls them.
#pragma once

namespace Tandel
{
  class ServerDocumentConnection;
  class ServerTransactionState;

  /// Throws the first rule's failure (its class gives the response code);
  /// writes the chosen default names into the new canvas documents and the
  /// new folders' "folder-name", which are not part of any document yet.
  void validateTransactionRules(ServerTransactionState& state, ServerDocumentConnection& connection);
} // namespace Tandel

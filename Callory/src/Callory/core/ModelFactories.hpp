// Callory/core/ModelFactories.hpp - the constructors of the REST models, one
// slot per model kind. The core makes models only through these slots, so
// the model classes (in the folders above core/) stay out of it; the server's
// object gets the real models (requests/), tests put recording models in.
// An empty slot makes the request fail with code 2 "Not implemented".
#pragma once

#include <functional>
#include <memory>

class QString;

namespace Tandel
{
  class AuditLog;
  class AuthHandler;
  class DocumentConnection;
  class Documents;
  class UserManager;
  struct User;
} // namespace Tandel

namespace Callory
{
  class Callory;
  class ConnectionOwner;
  class DocumentListModel;
  class DocumentModel;

  struct ModelFactories
  {
    using Owner = std::shared_ptr<ConnectionOwner>;
    using Document = std::shared_ptr<Tandel::DocumentConnection>;
    using DocumentPtr = std::shared_ptr<DocumentModel>;
    using ListPtr = std::shared_ptr<DocumentListModel>;

    /// An open canvas (document kinds 0 and 1).
    std::function<DocumentPtr(Callory&, Owner, const Tandel::User&, Document)> widgetTree;
    /// The folder tree (document kinds 5 and 6).
    std::function<DocumentPtr(Callory&, Owner, const Tandel::User&, Document, Tandel::AuthHandler*)> serverIndex;
    /// Whether a model is the folder-tree model (the canvas list is built on it).
    std::function<bool(const DocumentModel&)> isServerIndexModel;
    std::function<DocumentPtr(Callory&, Owner, const Tandel::User&, const QString& clientId)> clientState;
    /// Whether the document list holds a client-state document of the client
    /// that is not archived (a client's model is opened only then); kept
    /// beside the client-state model, which knows the document names.
    std::function<bool(const Tandel::Documents&, const QString& clientId)> hasLiveClientState;
    std::function<DocumentPtr(Callory&, const Tandel::User&, Tandel::AuthHandler*, Tandel::UserManager*, int groupId)>
      groupMembers;
    std::function<DocumentPtr(Callory&, const Tandel::User&, Tandel::AuthHandler*, int userId)> apiTokens;
    std::function<DocumentPtr(Callory&, const Tandel::User&, Tandel::AuditLog&)> auditLog;
    std::function<DocumentPtr(Callory&, const Tandel::User&)> serverConfig;
    /// The canvas list of one user over that user's folder-tree model.
    std::function<ListPtr(Callory&, Owner, const Tandel::User&, DocumentPtr serverIndex, Tandel::AuthHandler*)>
      canvasList;
    std::function<ListPtr(Callory&, Owner, const Tandel::User&)> clientList;
    std::function<ListPtr(Callory&, const Tandel::User&, Tandel::AuthHandler*, Tandel::UserManager*)> usersList;
    std::function<ListPtr(Callory&, const Tandel::User&, Tandel::AuthHandler*, Tandel::UserManager*)> groupsList;
  };
} // namespace Callory

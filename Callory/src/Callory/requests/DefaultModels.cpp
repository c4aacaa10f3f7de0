// Callory/requests/DefaultModels.cpp - the server's REST implementation object
// with the real model constructors, one for every kind of model.
#include <Callory/admin/ApiTokensModel.hpp>
#include <Callory/admin/AuditLogModel.hpp>
#include <Callory/admin/GroupMembersModel.hpp>
#include <Callory/admin/GroupsModel.hpp>
#include <Callory/admin/ServerConfigModel.hpp>
#include <Callory/admin/UsersModel.hpp>
#include <Callory/canvas/WidgetTreeModel.hpp>
#include <Callory/clients/ClientListModel.hpp>
#include <Callory/clients/ClientStateModel.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ModelFactories.hpp>
#include <Callory/foldertree/CanvasListModel.hpp>
#include <Callory/foldertree/ServerIndexModel.hpp>

namespace Callory
{
  namespace
  {
    // Binds the abstract model hooks of the REST object to concrete classes, so that code holding
    // a ModelFactories can make models without naming their types. The lambdas capture nothing:
    // server object, user and handlers arrive with each call, and the result goes back as a shared
    // pointer to a base type. Two entries make no model but answer questions about existing ones.
    // The public constructor below builds the set and hands it to the constructor that takes
    // factories.
    ModelFactories defaultModels()
    {
      ModelFactories f;
      f.widgetTree = [](Callory& callory, ModelFactories::Owner owner, const Tandel::User& user,
                        ModelFactories::Document document) -> ModelFactories::DocumentPtr {
        // Owner and document are by-value parameters of the lambda, so moving them on leaves the
        // caller's own arguments alone and saves a second copy.
        return std::make_shared<WidgetTreeModel>(callory, std::move(owner), user, std::move(document));
      };
      f.serverIndex = [](Callory& callory, ModelFactories::Owner owner, const Tandel::User& user,
                         ModelFactories::Document document,
                         Tandel::AuthHandler* authHandler) -> ModelFactories::DocumentPtr {
        return std::make_shared<ServerIndexModel>(callory, std::move(owner), user, std::move(document), authHandler);
      };
      // The pointer form of dynamic_cast yields null for another model class instead of throwing;
      // a class derived from ServerIndexModel also counts as a match.
      f.isServerIndexModel = [](const DocumentModel& model) {
        return dynamic_cast<const ServerIndexModel*>(&model) != nullptr;
      };
      f.clientState = [](Callory& callory, ModelFactories::Owner owner, const Tandel::User& user,
                         const QString& clientId) -> ModelFactories::DocumentPtr {
        return std::make_shared<ClientStateModel>(callory, std::move(owner), user, clientId);
      };
      // Inside the lambda the unqualified name finds the free function, not the field being
      // assigned, so this does not call itself.
      f.hasLiveClientState = [](const Tandel::Documents& documents, const QString& clientId) {
        return hasLiveClientState(documents, clientId);
      };
      f.canvasList = [](Callory& callory, ModelFactories::Owner owner, const Tandel::User& user,
                        ModelFactories::DocumentPtr serverIndex,
                        Tandel::AuthHandler* authHandler) -> ModelFactories::ListPtr {
        // The factory signature knows only the base document type, so the cast restores the
        // concrete one. An empty pointer, or a model of another class, reaches CanvasListModel as
        // an empty pointer, without an exception here.
        return std::make_shared<CanvasListModel>(callory, std::move(owner), user,
                                                 std::dynamic_pointer_cast<ServerIndexModel>(std::move(serverIndex)),
                                                 authHandler);
      };
      f.clientList = [](Callory& callory, ModelFactories::Owner owner,
                        const Tandel::User& user) -> ModelFactories::ListPtr {
        return std::make_shared<ClientListModel>(callory, std::move(owner), user);
      };
      // From here on the factories take no connection owner; these models are built from the user
      // and the services passed in.
      f.serverConfig = [](Callory& callory, const Tandel::User& user) -> ModelFactories::DocumentPtr {
        return std::make_shared<ServerConfigModel>(callory, user);
      };
      f.apiTokens = [](Callory& callory, const Tandel::User& user, Tandel::AuthHandler* authHandler,
                       int userId) -> ModelFactories::DocumentPtr {
        return std::make_shared<ApiTokensModel>(callory, user, authHandler, userId);
      };
      f.groupsList = [](Callory& callory, const Tandel::User& user, Tandel::AuthHandler* authHandler,
                        Tandel::UserManager* userManager) -> ModelFactories::ListPtr {
        return std::make_shared<GroupsModel>(callory, user, authHandler, userManager);
      };
      f.usersList = [](Callory& callory, const Tandel::User& user, Tandel::AuthHandler* authHandler,
                       Tandel::UserManager* userManager) -> ModelFactories::ListPtr {
        return std::make_shared<UsersModel>(callory, user, authHandler, userManager);
      };
      f.groupMembers = [](Callory& callory, const Tandel::User& user, Tandel::AuthHandler* authHandler,
                          Tandel::UserManager* userManager, int groupId) -> ModelFactories::DocumentPtr {
        return std::make_shared<GroupMembersModel>(callory, user, authHandler, userManager, groupId);
      };
      f.auditLog = [](Callory& callory, const Tandel::User& user,
                      Tandel::AuditLog& auditLog) -> ModelFactories::DocumentPtr {
        // The constructor wants the log before the user, the reverse of the factory's parameter
        // order.
        return std::make_shared<AuditLogModel>(callory, auditLog, user);
      };
      return f;
    }
  } // namespace

  // The factories are complete before the delegated constructor starts, so it may already call
  // them. Each server object gets its own set.
  Callory::Callory(Tandel::TandelServer& server, const QString& frontendSettings)
    : Callory(server, frontendSettings, defaultModels())
  {
  }
} // namespace Callory

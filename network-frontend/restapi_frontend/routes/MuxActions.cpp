/*
 * Turns a matched route and the ids from its path into the handler for that request. An action
 * usually picks a handler row, fills HandlerFields with the document or element the call is about,
 * and gives both to logged() or makeHandler(), with a debug line about the request. The small
 * field builders at the top decide how a target is addressed: by document type, by document, by
 * the elements of one type in a document, or by a single element. Canvas items share one set of
 * methods driven by a table of kinds, and annotations share one builder. The SAML login stands
 * apart, as it checks its caller and builds its handler from the settings.
 */
#include <restapi_frontend/routes/MuxActions.hpp>

#include <restapi_frontend/base/Request.hpp>
#include <restapi_frontend/base/Settings.hpp>
#include <restapi_frontend/saml/SamlLoginHandler.hpp>

#include <interop/ClientLogger.hpp>
#include <interop/NetworkFrontend.h>
#include <interop/ProxyCredential.hpp>

#include <array>
#include <charconv>

namespace restapi_frontend
{
  namespace
  {
    // The eight flags that close each row of the table are positional, so these names have to
    // stand in the order in which WidgetKind declares its members.
    constexpr bool kYes = true;
    constexpr bool kNo = false;

    // The canvas item words; the first ten carry annotations.
    const std::array kWidgetKinds = {
      WidgetKind{"notes", GCI_NOTE_WIDGET, "Requested to get the list of Notes inside canvas ID %v\n",
                 "Requested to get info about Note %v inside canvas ID %v",
                 "Requested to create Note inside canvas ID %v", "Requested to patch Note %v inside canvas ID %v",
                 "Requested to delete Note %v inside canvas ID %v", kYes, kYes, kYes, kYes, kNo, kNo, kNo, kYes},
      WidgetKind{"images", GCI_IMAGE_WIDGET, "Requested to get the list of Images inside canvas ID %v",
                 "Requested to get info about Image %v inside canvas ID %v",
                 "Requested to create Image inside canvas ID %v", "Requested to patch Image %v inside canvas ID %v",
                 "Requested to delete Image %v inside canvas ID %v", kYes, kYes, kYes, kYes, kYes, kYes, kNo, kYes},
      WidgetKind{"videos", GCI_VIDEO_WIDGET, "Requested to get the list of Videos inside canvas ID %v\n",
                 "Requested to get info about Video %v insider canvas ID %v",
                 "Requested to create Video inside canvas ID %v", "Requested to patch Video %v inside canvas ID %v",
                 "Requested to delete Video %v inside canvas ID %v", kYes, kYes, kYes, kYes, kYes, kYes, kNo, kYes},
      WidgetKind{"pdfs", GCI_PDF_WIDGET, "Requested to get the list of Pdfs inside canvas ID %v\n",
                 "Requested to get info about Pdf %v insider canvas ID %v",
                 "Requested to create Pdf inside canvas ID %v", "Requested to patch Pdf %v inside canvas ID %v",
                 "Requested to delete Pdf %v inside canvas ID %v", kYes, kYes, kYes, kYes, kYes, kYes, kNo, kYes},
      WidgetKind{"browsers", GCI_BROWSER_WIDGET, "Requested to get the list of Browsers inside canvas ID %v\n",
                 "Requested to get info about Browser %v insider canvas ID %v",
                 "Requested to create Browser inside canvas ID %v", "Requested to patch Browser %v inside canvas ID %v",
                 "Requested to delete Browser %v inside canvas ID %v", kYes, kYes, kYes, kYes, kNo, kNo, kNo, kYes},
      WidgetKind{"anchors", GCI_ANCHOR_WIDGET, "Requested to get the list of Anchors inside canvas ID %v\n",
                 "Requested to get info about Anchor %v insider canvas ID %v",
                 "Requested to create Anchor inside canvas ID %v", "Requested to patch Anchor %v inside canvas ID %v",
                 "Requested to delete Anchor %v inside canvas ID %v", kYes, kYes, kYes, kYes, kNo, kNo, kNo, kYes},
      WidgetKind{
        "video-inputs", GCI_VIDEO_INPUT_WIDGET, "Requested to get the list of Video Inputs inside canvas ID %v\n",
        "Requested to get Video Input %v inside canvas ID %v\n", "Requested to create Video Input inside canvas ID %v",
        "Requested to patch Video Input %v inside canvas ID %v",
        "Requested to delete Video Input %v inside canvas ID %v", kYes, kYes, kYes, kYes, kNo, kNo, kNo, kYes},
      WidgetKind{"ip-videos", GCI_IP_VIDEO_WIDGET, "Requested to get the list of IP Videos inside canvas ID %v\n",
                 "Requested to get IP Video %v inside canvas ID %v\n",
                 "Requested to create IP Video inside canvas ID %v",
                 "Requested to patch IP Video %v inside canvas ID %v",
                 "Requested to delete IP Video %v inside canvas ID %v", kYes, kYes, kYes, kYes, kNo, kNo, kNo, kYes},
      WidgetKind{
        "rdp-connections", GCI_RDP_WIDGET, "Requested to get the list of RDP Connections inside canvas ID %v\n",
        "Requested to get RDP Connection %v inside canvas ID %v\n",
        "Requested to create RDP Connection inside canvas ID %v",
        "Requested to patch RDP Connection %v inside canvas ID %v",
        "Requested to delete RDP Connection %v inside canvas ID %v", kYes, kYes, kYes, kYes, kNo, kNo, kNo, kYes},
      WidgetKind{"tables", GCI_TABLE_WIDGET, "Requested to get the list of Tables inside canvas ID %v\n",
                 "Requested to get Table %v inside canvas ID %v", "Requested to create Table inside canvas ID %v",
                 "Requested to patch Table %v inside canvas ID %v", "Requested to delete Table %v inside canvas ID %v",
                 kYes, kYes, kYes, kYes, kNo, kNo, kYes, kYes},
      WidgetKind{"widgets", GCI_ANY_WIDGET, "Requested to get the list of widgets inside canvas ID %v",
                 "Requested to get info about widget %v inside canvas ID %v", nullptr, nullptr, nullptr, kYes, kYes,
                 kNo, kNo, kNo, kNo, kNo, kNo},
      WidgetKind{"connectors", GCI_CONNECTOR, nullptr, nullptr, nullptr, nullptr, nullptr, kYes, kYes, kYes, kYes, kNo,
                 kNo, kNo, kNo},
      WidgetKind{"background", GCI_CANVAS_BACKGROUND, nullptr, nullptr, nullptr, nullptr, nullptr, kYes, kNo, kYes, kNo,
                 kYes, kNo, kNo, kNo},
      WidgetKind{"uploads-folder", GCI_UPLOAD, "Requested to get the list of uploads inside canvas ID %v", nullptr,
                 nullptr, nullptr, nullptr, kYes, kNo, kYes, kNo, kYes, kNo, kNo, kNo},
    };

    // Stands in the place of a parent kind for annotations that lie on the shared canvas itself.
    // It is not a word of the table above, so findWidgetKind() does not find it.
    constexpr std::string_view kSharedCanvas = "shared-canvas";
  }

  namespace
  {
    // The server configuration's one settings element.
    HandlerFields serverConfigSetting()
    {
      HandlerFields fields;
      // Both ids stay empty: the setting is addressed by its document type and element type alone.
      fields.call.element = {{std::string(), GCI_SERVER_CONFIG}, std::string(), GCI_SERVER_CONFIG_SETTING};
      return fields;
    }
  }

  // Compares whole words with case, so "Notes" or "note" finds nothing and gives null. The pointer
  // leads into the constant table and stays valid for the whole run.
  const WidgetKind* findWidgetKind(std::string_view word)
  {
    for (const WidgetKind& kind : kWidgetKinds)
      if (kind.word == word)
        return &kind;
    return nullptr;
  }

  // Addresses one whole document by id and type. The same id can name different documents: a
  // canvas id goes with GCI_CANVAS for the canvas and with GCI_CANVAS_PERMISSIONS for its
  // permissions.
  HandlerFields documentFields(std::string_view docId, int32_t docType)
  {
    HandlerFields fields;
    fields.call.document = {std::string(docId), docType};
    return fields;
  }

  // Addresses the documents of one type, for lists such as users, groups, clients and canvases. No
  // id is set.
  HandlerFields documentTypeFields(int32_t docType)
  {
    HandlerFields fields;
    fields.call.documentType = docType;
    return fields;
  }

  // Addresses the elements of one type inside a document. Besides lists, the creating actions use
  // it, because a new element has no id to give yet.
  HandlerFields elementListFields(std::string_view docId, int32_t docType, int32_t elementType)
  {
    HandlerFields fields = documentFields(docId, docType);
    fields.call.elementType = elementType;
    return fields;
  }

  // Addresses a single element. Document and element ids are both plain text, so swapping them
  // compiles without a word; the order here is document first, then element.
  HandlerFields elementFields(std::string_view docId, int32_t docType, std::string_view elementId, int32_t elementType)
  {
    HandlerFields fields;
    fields.call.element = {{std::string(docId), docType}, std::string(elementId), elementType};
    return fields;
  }

  // Takes a finished line. The widget and annotation methods below format their text before they
  // call this, whatever the log level is.
  void MuxActions::debug(std::string_view line) const { m_logger.debug(line); }

  // Tells whether a debug line would be kept at all, which lets the work of formatting one be
  // spared.
  bool MuxActions::keepsDebug() const { return m_logger.keeps(interop::ClientLogger::DEBUG_LEVEL); }

  // Needs no id, so the fields carry the user type only; getUser() addresses a single document
  // instead.
  RouteResult MuxActions::getUsersList() const
  {
    return logged(userListHandler, documentTypeFields(GCI_USER), "Requested get the list of users on the server");
  }

  RouteResult MuxActions::getUser(std::string_view userId) const
  {
    return logged(userHandler, documentFields(userId, GCI_USER), "Requested to get info about single user ID %v",
                  userId);
  }

  // A user's tokens are the elements of a separate GCI_API_TOKENS document that goes by the user's
  // id, not elements of the GCI_USER document.
  RouteResult MuxActions::getApiTokensList(std::string_view userId) const
  {
    return logged(apiTokensListHandler, elementListFields(userId, GCI_API_TOKENS, GCI_API_TOKEN),
                  "Requested to get the list of user %v API tokens", userId);
  }

  RouteResult MuxActions::getApiToken(std::string_view userId, std::string_view tokenId) const
  {
    // The fields take the user first and the token second, while the text names the token first.
    // Both pairs are plain text, so the compiler would not notice a mix-up.
    return logged(apiTokenHandler, elementFields(userId, GCI_API_TOKENS, tokenId, GCI_API_TOKEN),
                  "Requested to get API token %v of user %v", tokenId, userId);
  }

  RouteResult MuxActions::getGroupsList() const
  {
    return logged(groupListHandler, documentTypeFields(GCI_GROUP), "Requested get the list of groups on the server");
  }

  RouteResult MuxActions::getGroup(std::string_view groupId) const
  {
    return logged(groupHandler, documentFields(groupId, GCI_GROUP), "Requested to get info about single group ID %v",
                  groupId);
  }

  // Members are elements of the group's own document, unlike API tokens, which have a document
  // type of their own.
  RouteResult MuxActions::getGroupMembers(std::string_view groupId) const
  {
    return logged(groupMembersHandler, elementListFields(groupId, GCI_GROUP, GCI_GROUP_MEMBER),
                  "Requested to get info about group ID %v members", groupId);
  }

  RouteResult MuxActions::getClientList() const
  {
    return logged(clientListHandler, documentTypeFields(GCI_CLIENT),
                  "Requested get the list of clients connected to the server");
  }

  RouteResult MuxActions::getClient(std::string_view clientId) const
  {
    return logged(clientHandler, documentFields(clientId, GCI_CLIENT),
                  "Requested to get info about single client ID %v", clientId);
  }

  // A client's workspaces, video outputs and video inputs are all elements of its GCI_CLIENT
  // document; the element type tells them apart.
  RouteResult MuxActions::getWorkspaceList(std::string_view clientId) const
  {
    return logged(workspaceListHandler, elementListFields(clientId, GCI_CLIENT, GCI_WORKSPACE),
                  "Requested to get the list of workspaces on the client ID %v", clientId);
  }

  RouteResult MuxActions::getVideoOutputsList(std::string_view clientId) const
  {
    return logged(videoOutputsListHandler, elementListFields(clientId, GCI_CLIENT, GCI_VIDEO_OUTPUT),
                  "Requested to get the list of video outputs on the client ID %v", clientId);
  }

  // These inputs belong to a client and have the type GCI_VIDEO_INPUT. The "video-inputs" of a
  // canvas are widgets with the type GCI_VIDEO_INPUT_WIDGET and go through listWidgets().
  RouteResult MuxActions::getClientStateVideoInputsList(std::string_view clientId) const
  {
    return logged(videoInputsListHandler, elementListFields(clientId, GCI_CLIENT, GCI_VIDEO_INPUT),
                  "Requested to get the list of video inputs on the client ID %v", clientId);
  }

  // Two ids of the path are used here: the client names the document and the workspace the element
  // in it.
  RouteResult MuxActions::getWorkspace(std::string_view clientId, std::string_view workspaceId) const
  {
    return logged(workspaceHandler, elementFields(clientId, GCI_CLIENT, workspaceId, GCI_WORKSPACE),
                  "Requested to get info about workspace %v on the client ID %v", workspaceId, clientId);
  }

  RouteResult MuxActions::getVideoOutput(std::string_view clientId, std::string_view videoOutputId) const
  {
    return logged(videoOutputHandler, elementFields(clientId, GCI_CLIENT, videoOutputId, GCI_VIDEO_OUTPUT),
                  "Requested to get the info about video output %v on the client ID %v", videoOutputId, clientId);
  }

  RouteResult MuxActions::getClientStateVideoInput(std::string_view clientId, std::string_view videoInputId) const
  {
    return logged(videoInputHandler, elementFields(clientId, GCI_CLIENT, videoInputId, GCI_VIDEO_INPUT),
                  "Requested to get the info about video input %v on the client ID %v", videoInputId, clientId);
  }

  RouteResult MuxActions::getCanvasList() const
  {
    return logged(canvasListHandler, documentTypeFields(GCI_CANVAS),
                  "Requested get the list of canvases on the server");
  }

  RouteResult MuxActions::getCanvas(std::string_view canvasId) const
  {
    return logged(canvasHandler, documentFields(canvasId, GCI_CANVAS),
                  "Requested to get info about single canvas ID %v", canvasId);
  }

  // Has the same fields as getCanvas(); the handler row alone makes the answer a preview.
  RouteResult MuxActions::getCanvasPreview(std::string_view canvasId) const
  {
    return logged(canvasPreviewHandler, documentFields(canvasId, GCI_CANVAS), "Requested to get canvas ID %v preview",
                  canvasId);
  }

  // The permissions are a document of their own type under the canvas's id, so passing GCI_CANVAS
  // here would address the canvas instead.
  RouteResult MuxActions::getCanvasPermissions(std::string_view canvasId) const
  {
    return logged(canvasPermissionsHandler, documentFields(canvasId, GCI_CANVAS_PERMISSIONS),
                  "Requested to get permissions on canvas ID %v", canvasId);
  }

  // The presets are addressed through the canvas document itself, without a type of their own, in
  // contrast to the permissions.
  RouteResult MuxActions::getCanvasColorPresets(std::string_view canvasId) const
  {
    return logged(canvasColorPresetsHandler, documentFields(canvasId, GCI_CANVAS),
                  "Requested to get color presets for zorv-canvas ID %v", canvasId);
  }

  // The audit log's document has no id, so the empty text is passed and the type identifies it.
  RouteResult MuxActions::getAuditLog() const
  {
    return logged(auditLogHandler, elementListFields({}, GCI_AUDIT_LOG, GCI_AUDIT_LOG_EVENT),
                  "Requested to get the audit log");
  }

  // Reads the same events as getAuditLog(), with equal fields; the row makes the difference
  // between the list and the CSV file.
  RouteResult MuxActions::exportAuditLog() const
  {
    return logged(exportAuditLogHandler, elementListFields({}, GCI_AUDIT_LOG, GCI_AUDIT_LOG_EVENT),
                  "Requested to export the audit log as CSV file");
  }

  // Folders are not documents. They are elements of the server index, a document that is addressed
  // with an empty id.
  RouteResult MuxActions::getFolderList() const
  {
    return logged(folderListHandler, elementListFields({}, GCI_SERVER_INDEX, GCI_SERVER_INDEX_FOLDER),
                  "Requested get the list of folders on the server");
  }

  // The folder id therefore goes in as the element id. Through documentFields() it would name a
  // document that has nothing to do with the index.
  RouteResult MuxActions::getFolder(std::string_view folderId) const
  {
    return logged(folderHandler, elementFields({}, GCI_SERVER_INDEX, folderId, GCI_SERVER_INDEX_FOLDER),
                  "Requested to get info about single folder ID %v", folderId);
  }

  // Keeps the folder's element type but changes the document to GCI_SERVER_INDEX_PERMISSIONS, much
  // as a canvas's permissions have a document type of their own.
  RouteResult MuxActions::getFolderPermissions(std::string_view folderId) const
  {
    return logged(folderPermissionsHandler,
                  elementFields({}, GCI_SERVER_INDEX_PERMISSIONS, folderId, GCI_SERVER_INDEX_FOLDER),
                  "Requested to get permissions on folder ID %v", folderId);
  }

  // No field is filled, since the path of a login names no document or element.
  RouteResult MuxActions::login() const { return logged(loginHandler, {}, "Login requested"); }

  // Blocking, unblocking and approving address the same user document with the same fields, so the
  // row has to be the right one: nothing else tells the three apart.
  RouteResult MuxActions::blockUser(std::string_view userId) const
  {
    return logged(blockUserHandler, documentFields(userId, GCI_USER), "Requested to block user ID %v", userId);
  }

  RouteResult MuxActions::unblockUser(std::string_view userId) const
  {
    return logged(unblockUserHandler, documentFields(userId, GCI_USER), "Requested to unblock user ID %v", userId);
  }

  RouteResult MuxActions::approveUser(std::string_view userId) const
  {
    return logged(approveUserHandler, documentFields(userId, GCI_USER), "Requested to approve user ID %v", userId);
  }

  // The debug line names the user id and nothing of the password.
  RouteResult MuxActions::setUserPassword(std::string_view userId) const
  {
    return logged(setPasswordHandler, documentFields(userId, GCI_USER), "Requested to change user ID %v password",
                  userId);
  }

  RouteResult MuxActions::changeUserEmail(std::string_view userId) const
  {
    return logged(changeUserEmailHandler, documentFields(userId, GCI_USER), "Requested to change user ID %v email",
                  userId);
  }

  RouteResult MuxActions::forcePasswordResetUser(std::string_view userId) const
  {
    return logged(forcePasswordResetHandler, documentFields(userId, GCI_USER),
                  "Requested to force-reset password for user ID %v", userId);
  }

  // Uses the list form because the token does not exist yet and has no id; the user id picks the
  // tokens document it will belong to.
  RouteResult MuxActions::createApiToken(std::string_view userId) const
  {
    return logged(createApiTokenHandler, elementListFields(userId, GCI_API_TOKENS, GCI_API_TOKEN),
                  "Requested to create new API token for the user %v", userId);
  }

  // The fields name the workspace in which a canvas is to be opened. The canvas is not part of
  // them.
  RouteResult MuxActions::openWorkspaceCanvas(std::string_view clientId, std::string_view workspaceId) const
  {
    return logged(openWorkspaceCanvasHandler, elementFields(clientId, GCI_CLIENT, workspaceId, GCI_WORKSPACE),
                  "Requested to open a canvas on workspace %v of the client ID %v", workspaceId, clientId);
  }

  // The id is that of the canvas to copy; the fields say nothing about a destination. The same
  // holds for moveCanvas().
  RouteResult MuxActions::copyCanvas(std::string_view canvasId) const
  {
    return logged(copyCanvasHandler, documentFields(canvasId, GCI_CANVAS), "Requested to copy canvas ID %v", canvasId);
  }

  RouteResult MuxActions::moveCanvas(std::string_view canvasId) const
  {
    return logged(moveCanvasHandler, documentFields(canvasId, GCI_CANVAS), "Requested to move canvas ID %v", canvasId);
  }

  // Saving and resetting the demo state differ in the row and the log text alone.
  RouteResult MuxActions::saveCanvasDemo(std::string_view canvasId) const
  {
    return logged(saveCanvasDemoHandler, documentFields(canvasId, GCI_CANVAS),
                  "Requested to save demo state of canvas ID %v", canvasId);
  }

  RouteResult MuxActions::resetCanvasDemo(std::string_view canvasId) const
  {
    return logged(resetCanvasDemoHandler, documentFields(canvasId, GCI_CANVAS),
                  "Requested to reset demo state of canvas ID %v", canvasId);
  }

  // Must address the same document type as getCanvasPermissions(), or a change would not go to the
  // permissions that are read back there.
  RouteResult MuxActions::setCanvasPermissions(std::string_view canvasId) const
  {
    return logged(patchCanvasPermissionsHandler, documentFields(canvasId, GCI_CANVAS_PERMISSIONS),
                  "Requested to set permissions on canvas ID %v", canvasId);
  }

  // Reloading certificates, sending a test email and changing the configuration are all aimed at
  // the one settings element of the server configuration.
  RouteResult MuxActions::reloadCerts() const
  {
    return logged(reloadCertHandler, serverConfigSetting(), "Requested to reload server certs");
  }

  RouteResult MuxActions::sendTestEmail() const
  {
    return logged(sendTestEmailHandler, serverConfigSetting(), "Requested to send test email");
  }

  RouteResult MuxActions::patchUser(std::string_view userId) const
  {
    return logged(patchUserHandler, documentFields(userId, GCI_USER), "Requested to patch user ID %v", userId);
  }

  // Reading, patching and deleting a token build equal fields, so a change in how tokens are
  // addressed has to be made in all three and in the two list-form actions.
  RouteResult MuxActions::patchApiToken(std::string_view userId, std::string_view tokenId) const
  {
    return logged(patchApiTokenHandler, elementFields(userId, GCI_API_TOKENS, tokenId, GCI_API_TOKEN),
                  "Requested to modify API token %v of user %v", tokenId, userId);
  }

  // Uses the fields of getWorkspace() and openWorkspaceCanvas(); the text names the workspace
  // before the client, opposite to the order of the parameters.
  RouteResult MuxActions::patchWorkspace(std::string_view clientId, std::string_view workspaceId) const
  {
    return logged(patchWorkspaceHandler, elementFields(clientId, GCI_CLIENT, workspaceId, GCI_WORKSPACE),
                  "Requested to patch Workspace %v inside client %v", workspaceId, clientId);
  }

  RouteResult MuxActions::patchVideoOutput(std::string_view clientId, std::string_view videoOutputId) const
  {
    return logged(patchVideoOutputHandler, elementFields(clientId, GCI_CLIENT, videoOutputId, GCI_VIDEO_OUTPUT),
                  "Requested to patch video output %v inside client %v", videoOutputId, clientId);
  }

  RouteResult MuxActions::renameCanvas(std::string_view canvasId) const
  {
    return logged(renameCanvasHandler, documentFields(canvasId, GCI_CANVAS), "Requested to rename canvas ID %v",
                  canvasId);
  }

  RouteResult MuxActions::patchColorPresets(std::string_view canvasId) const
  {
    return logged(patchColorPresetsHandler, documentFields(canvasId, GCI_CANVAS),
                  "Requested to patch zorv-canvas %v color presets", canvasId);
  }

  // The text speaks of patching, the row of renaming. The target is the folder element of the
  // server index, as in getFolder().
  RouteResult MuxActions::renameFolder(std::string_view folderId) const
  {
    return logged(renameFolderHandler, elementFields({}, GCI_SERVER_INDEX, folderId, GCI_SERVER_INDEX_FOLDER),
                  "Requested to patch folder ID %v", folderId);
  }

  RouteResult MuxActions::deleteUser(std::string_view userId) const
  {
    return logged(deleteUserHandler, documentFields(userId, GCI_USER), "Requested to delete user ID %v", userId);
  }

  RouteResult MuxActions::deleteApiToken(std::string_view userId, std::string_view tokenId) const
  {
    return logged(deleteApiTokenHandler, elementFields(userId, GCI_API_TOKENS, tokenId, GCI_API_TOKEN),
                  "Requested to delete API token %v of user %v", tokenId, userId);
  }

  // Addresses the whole group document, whereas deleteGroupMember() addresses a single element in
  // it.
  RouteResult MuxActions::deleteGroup(std::string_view groupId) const
  {
    return logged(deleteGroupHandler, documentFields(groupId, GCI_GROUP), "Requested to delete group ID %v", groupId);
  }

  // The member element goes by the user's id, so no separate membership id is needed. Swapping the
  // two arguments would look for the group inside a document named after the user.
  RouteResult MuxActions::deleteGroupMember(std::string_view groupId, std::string_view userId) const
  {
    return logged(deleteGroupMemberHandler, elementFields(groupId, GCI_GROUP, userId, GCI_GROUP_MEMBER),
                  "Requested to delete user ID %v from group ID %v", userId, groupId);
  }

  RouteResult MuxActions::deleteCanvas(std::string_view canvasId) const
  {
    return logged(deleteCanvasHandler, documentFields(canvasId, GCI_CANVAS), "Requested to delete canvas ID %v",
                  canvasId);
  }

  // Has the same fields as deleteFolderChildren(). The row alone decides whether the folder or its
  // children are meant, so the two must not be exchanged.
  RouteResult MuxActions::deleteFolder(std::string_view folderId) const
  {
    return logged(deleteFolderHandler, elementFields({}, GCI_SERVER_INDEX, folderId, GCI_SERVER_INDEX_FOLDER),
                  "Requested to delete folder ID %v", folderId);
  }

  RouteResult MuxActions::deleteFolderChildren(std::string_view folderId) const
  {
    return logged(deleteFolderChildrenHandler, elementFields({}, GCI_SERVER_INDEX, folderId, GCI_SERVER_INDEX_FOLDER),
                  "Requested to delete folder ID %v children", folderId);
  }

  RouteResult MuxActions::getServerInfo() const
  {
    return logged(serverInfoHandler, {}, "Requested to get the server info");
  }

  // Reads the settings as a list of elements, while the actions that change or use the
  // configuration address the single settings element through serverConfigSetting().
  RouteResult MuxActions::getServerConfig() const
  {
    return logged(serverConfigHandler, elementListFields({}, GCI_SERVER_CONFIG, GCI_SERVER_CONFIG_SETTING),
                  "Requested to get server config");
  }

  RouteResult MuxActions::patchGroup(std::string_view groupId) const
  {
    return logged(patchGroupHandler, documentFields(groupId, GCI_GROUP), "Requested to patch group ID %v", groupId);
  }

  RouteResult MuxActions::setServerConfig() const
  {
    return logged(patchServerConfigHandler, serverConfigSetting(), "Requested to change server config");
  }

  // Serves the list route of each kind in the table. A kind without a list text, such as
  // "connectors", is served all the same but leaves no debug line, because a null text must not
  // reach the formatter.
  RouteResult MuxActions::listWidgets(const WidgetKind& kind, std::string_view canvasId) const
  {
    if (kind.listText)
      debug(interop::format(kind.listText, canvasId));
    // The background has no list: its one element is "background".
    if (kind.elementType == GCI_CANVAS_BACKGROUND)
      return makeHandler(widgetHandler, elementFields(canvasId, GCI_CANVAS, "background", kind.elementType));
    // For "notes" on canvas "c1" this asks for the GCI_NOTE_WIDGET elements of the GCI_CANVAS
    // document "c1". "widgets" works the same way with the type GCI_ANY_WIDGET.
    return makeHandler(widgetListHandler, elementListFields(canvasId, GCI_CANVAS, kind.elementType));
  }

  // The get, patch and delete texts of the table take the widget id first and the canvas id
  // second; a new row has to keep that order. The list and create texts take the canvas id alone.
  RouteResult MuxActions::getWidget(const WidgetKind& kind, std::string_view canvasId, std::string_view widgetId) const
  {
    if (kind.getText)
      debug(interop::format(kind.getText, widgetId, canvasId));
    return makeHandler(widgetHandler, elementFields(canvasId, GCI_CANVAS, widgetId, kind.elementType));
  }

  // Both rows get the same fields. The kind's multipartCreate flag picks the one that takes an
  // uploaded asset along; other kinds use the plain row.
  RouteResult MuxActions::createWidget(const WidgetKind& kind, std::string_view canvasId) const
  {
    if (kind.createText)
      debug(interop::format(kind.createText, canvasId));
    return makeHandler(kind.multipartCreate ? createAssetWidgetHandler : createWidgetHandler,
                       elementListFields(canvasId, GCI_CANVAS, kind.elementType));
  }

  // Does not ask whether the kind can be patched. A caller has to settle that before, as the
  // fields are built for whatever kind comes in.
  RouteResult MuxActions::patchWidget(const WidgetKind& kind, std::string_view canvasId,
                                      std::string_view widgetId) const
  {
    if (kind.patchText)
      debug(interop::format(kind.patchText, widgetId, canvasId));
    return makeHandler(patchWidgetHandler, elementFields(canvasId, GCI_CANVAS, widgetId, kind.elementType));
  }

  // Like patchWidget(), it takes the kind as given. For a kind with no delete text the handler is
  // built without a debug line.
  RouteResult MuxActions::deleteWidget(const WidgetKind& kind, std::string_view canvasId,
                                       std::string_view widgetId) const
  {
    if (kind.deleteText)
      debug(interop::format(kind.deleteText, widgetId, canvasId));
    return makeHandler(deleteWidgetHandler, elementFields(canvasId, GCI_CANVAS, widgetId, kind.elementType));
  }

  // The kind supplies the element type and nothing else; whether it has an asset to download is
  // not checked here. The text is fixed, so it is the same for all kinds.
  RouteResult MuxActions::downloadAsset(const WidgetKind& kind, std::string_view canvasId,
                                        std::string_view widgetId) const
  {
    return logged(downloadAssetHandler, elementFields(canvasId, GCI_CANVAS, widgetId, kind.elementType),
                  "Requested to download asset %v inside canvas ID %v", widgetId, canvasId);
  }

  // Table cells have no row in the table of kinds, so their element type is given directly. The
  // handler row is the one that lists widgets.
  RouteResult MuxActions::getTableCellList(std::string_view canvasId) const
  {
    return logged(widgetListHandler, elementListFields(canvasId, GCI_CANVAS, GCI_TABLE_CELL),
                  "Requested to get the list of Table Cells inside canvas ID %v\n", canvasId);
  }

  // Goes through the plain create row with GCI_ANY_WIDGET, because the path does not say what kind
  // of widget is to be cloned.
  RouteResult MuxActions::cloneWidget(std::string_view canvasId) const
  {
    return logged(createWidgetHandler, elementListFields(canvasId, GCI_CANVAS, GCI_ANY_WIDGET),
                  "Requested to clone widget into canvas ID %v", canvasId);
  }

  // Builds the handler for all ten annotation actions. `refusal` is a format text with one place
  // for the parent kind; it is used only when `shared` is false, which is why the shared canvas
  // actions pass an empty one.
  RouteResult MuxActions::annotationHandler(const HandlerRow& row, std::string_view refusal, bool shared,
                                            std::string_view canvasId, std::string_view parentKind,
                                            std::string_view parentId, std::string_view annotationId) const
  {
    // A parent kind from the path must be one of the ten annotatable words
    // ("shared-canvas" there is refused too).
    if (!shared)
    {
      // "connectors" is found but carries no annotations, and "shared-canvas" is not found at all;
      // both end in the same BadRequest.
      const WidgetKind* kind = findWidgetKind(parentKind);
      if (!kind || !kind->annotatable)
        return std::unexpected(makeError(ErrorKind::BadRequest, refusal, parentKind));
    }
    // The rows are told apart by address, not by content: a copy of the list or create row would
    // fall into the second branch. Listing and creating have no annotation id yet, so they use the
    // list form.
    HandlerFields fields = &row == &annotationListHandler || &row == &createAnnotationHandler
                             ? elementListFields(canvasId, GCI_CANVAS, GCI_ANNOTATION)
                             : elementFields(canvasId, GCI_CANVAS, annotationId, GCI_ANNOTATION);
    // An annotation on the shared canvas has no parent widget, so its parent id is empty and
    // isSharedCanvas carries the difference.
    fields.parentId = shared ? std::string() : std::string(parentId);
    fields.parentType = std::string(parentKind);
    fields.isSharedCanvas = shared;
    return makeHandler(row, std::move(fields));
  }

  // The debug line is written before the parent kind is checked, so a refused request leaves one
  // too. The other four actions with a parent do the same.
  RouteResult MuxActions::createAnnotation(std::string_view canvasId, std::string_view parentKind,
                                           std::string_view parentId) const
  {
    debug(
      interop::format("Requested to create Annotation on %v/%v inside canvas ID %v", parentKind, parentId, canvasId));
    return annotationHandler(createAnnotationHandler, "annotations cannot be created on widget type %v", false,
                             canvasId, parentKind, parentId, {});
  }

  // Passes an empty annotation id, which annotationHandler() does not look at for the list row.
  RouteResult MuxActions::listAnnotations(std::string_view canvasId, std::string_view parentKind,
                                          std::string_view parentId) const
  {
    debug(
      interop::format("Requested to list Annotations on %v/%v inside canvas ID %v", parentKind, parentId, canvasId));
    return annotationHandler(annotationListHandler, "annotations cannot be queried on widget type %v", false, canvasId,
                             parentKind, parentId, {});
  }

  // Shares its refusal text with listAnnotations(): both count as querying. The parent and the
  // annotation id both come from the path, and only the parent's kind is checked here.
  RouteResult MuxActions::getAnnotation(std::string_view canvasId, std::string_view parentKind,
                                        std::string_view parentId, std::string_view annotationId) const
  {
    debug(interop::format("Requested to get Annotation %v on %v/%v inside canvas ID %v", annotationId, parentKind,
                          parentId, canvasId));
    return annotationHandler(getAnnotationHandler, "annotations cannot be queried on widget type %v", false, canvasId,
                             parentKind, parentId, annotationId);
  }

  // The annotation is addressed as an element of the canvas, not of its parent widget; the parent
  // travels beside it in parentId and parentType.
  RouteResult MuxActions::patchAnnotation(std::string_view canvasId, std::string_view parentKind,
                                          std::string_view parentId, std::string_view annotationId) const
  {
    debug(interop::format("Requested to patch Annotation %v on %v/%v inside canvas ID %v", annotationId, parentKind,
                          parentId, canvasId));
    return annotationHandler(patchAnnotationHandler, "annotations cannot be patched on widget type %v", false, canvasId,
                             parentKind, parentId, annotationId);
  }

  RouteResult MuxActions::deleteAnnotation(std::string_view canvasId, std::string_view parentKind,
                                           std::string_view parentId, std::string_view annotationId) const
  {
    debug(interop::format("Requested to delete Annotation %v on %v/%v inside canvas ID %v", annotationId, parentKind,
                          parentId, canvasId));
    return annotationHandler(deleteAnnotationHandler, "annotations cannot be deleted on widget type %v", false,
                             canvasId, parentKind, parentId, annotationId);
  }

  // With `shared` set, the check of the parent kind is passed over. It has to be, as
  // "shared-canvas" would be refused there.
  RouteResult MuxActions::createAnnotationOnSharedCanvas(std::string_view canvasId) const
  {
    debug(interop::format("Requested to create Annotation on SharedCanvas inside canvas ID %v", canvasId));
    return annotationHandler(createAnnotationHandler, {}, true, canvasId, kSharedCanvas, {}, {});
  }

  RouteResult MuxActions::listAnnotationsOnSharedCanvas(std::string_view canvasId) const
  {
    debug(interop::format("Requested to list Annotations on SharedCanvas inside canvas ID %v", canvasId));
    return annotationHandler(annotationListHandler, {}, true, canvasId, kSharedCanvas, {}, {});
  }

  // Only the canvas and the annotation id come from the path. The parent kind is the fixed word,
  // and the parent id stays empty.
  RouteResult MuxActions::getAnnotationOnSharedCanvas(std::string_view canvasId, std::string_view annotationId) const
  {
    debug(
      interop::format("Requested to get Annotation %v on SharedCanvas inside canvas ID %v", annotationId, canvasId));
    return annotationHandler(getAnnotationHandler, {}, true, canvasId, kSharedCanvas, {}, annotationId);
  }

  RouteResult MuxActions::patchAnnotationOnSharedCanvas(std::string_view canvasId, std::string_view annotationId) const
  {
    debug(
      interop::format("Requested to patch Annotation %v on SharedCanvas inside canvas ID %v", annotationId, canvasId));
    return annotationHandler(patchAnnotationHandler, {}, true, canvasId, kSharedCanvas, {}, annotationId);
  }

  // Goes through the same row as deleteAnnotation(), which can tell the two cases apart by
  // isSharedCanvas in the fields.
  RouteResult MuxActions::deleteAnnotationOnSharedCanvas(std::string_view canvasId, std::string_view annotationId) const
  {
    debug(
      interop::format("Requested to delete Annotation %v on SharedCanvas inside canvas ID %v", annotationId, canvasId));
    return annotationHandler(deleteAnnotationHandler, {}, true, canvasId, kSharedCanvas, {}, annotationId);
  }

  // The header goes before the cookie, and a header that is present but empty counts as missing.
  // The result is empty when neither names a canvas; the callers pass it on unchecked.
  std::string MuxActions::canvasIdOfRequest() const
  {
    const std::string_view header = m_request.header("canvas-id").value_or("");
    if (!header.empty())
      return std::string(header);
    return m_request.cookie("canvas-id").value_or(std::string());
  }

  uint32_t MuxActions::pageOfRequest() const
  {
    // The first "page" of the query; 0 when missing or not an unsigned
    // 32-bit decimal.
    std::string_view rest = m_request.rawQuery;
    // Takes one pair per round. For "a=1&page=3" the first round skips "a" and the second returns
    // 3. Names and values are compared as they stand, without percent-decoding.
    while (!rest.empty())
    {
      const size_t end = rest.find('&');
      const std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const size_t equals = pair.find('=');
      if (pair.substr(0, equals) != "page")
        continue;
      // "page" without an equals sign gives an empty value, which is then answered with 0 like
      // "page=".
      const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
      uint32_t page = 0;
      const auto [last, error] = std::from_chars(value.data(), value.data() + value.size(), page);
      // The first "page" settles the matter even when it is malformed: "page=x&page=2" gives 0,
      // not 2. "3x", "-1" and 4294967296, which is one too large for 32 bits, give 0 as well. A
      // caller cannot tell these from a real "page=0".
      if (value.empty() || error != std::errc() || last != value.data() + value.size())
        return 0;
      return page;
    }
    return 0;
  }

  // The asset is named by its hash and not by a path inside a canvas, so the canvas id has to come
  // from the header or cookie. This action and the two after it write no debug line.
  RouteResult MuxActions::getMipmapInfo(std::string_view publicHashHex) const
  {
    HandlerFields fields;
    fields.call.publicHashHex = std::string(publicHashHex);
    fields.call.page = pageOfRequest();
    fields.call.canvasId = canvasIdOfRequest();
    return makeHandler(mipmapInfoHandler, std::move(fields));
  }

  // Fills the same fields as getMipmapInfo() and adds the level, which arrives already parsed as a
  // number.
  RouteResult MuxActions::downloadMipmapLevel(std::string_view publicHashHex, uint32_t level) const
  {
    HandlerFields fields;
    fields.call.publicHashHex = std::string(publicHashHex);
    fields.call.page = pageOfRequest();
    fields.call.level = level;
    fields.call.canvasId = canvasIdOfRequest();
    return makeHandler(downloadMipmapLevelHandler, std::move(fields));
  }

  // Sets neither page nor level: the hash and the canvas id are all this download uses.
  RouteResult MuxActions::downloadAssetByHash(std::string_view publicHashHex) const
  {
    HandlerFields fields;
    fields.call.publicHashHex = std::string(publicHashHex);
    fields.call.canvasId = canvasIdOfRequest();
    return makeHandler(downloadAssetByHashHandler, std::move(fields));
  }

  // The debug line comes first, so refused calls are logged too. The caller is checked before the
  // SAML settings are looked at, so one without the credential gets the same Forbidden answer
  // whether SAML sign-in is on or off.
  RouteResult MuxActions::samlLogin() const
  {
    debug("Saml login requested");
    // The route takes the request id the answer must reply to from its
    // caller: only the gateway, which issued that id and takes each one
    // once, may call it. Anyone else (a request passed through from the
    // public port, a local process) could name any id and replay an answer.
    if (!interop::isGatewayCredential(m_request.header(interop::kGatewayCredentialHeader).value_or(""),
                                      currentSettings()->ProxyCredential))
      return std::unexpected(makeError(ErrorKind::Forbidden, "The SAML login is served only to the sign-in gateway"));
    // Refused with forbidden "SAML authentication is disabled" while SAML
    // sign-in is off; the handler checks the posted response itself.
    return createSamlLoginHandler(*currentSettings());
  }

  // The token travels in routeToken, apart from the fields that address documents, so that the
  // handler knows which session's token is meant. The debug line leaves it out.
  RouteResult MuxActions::logout(std::string_view authToken) const
  {
    debug("Logout requested");
    HandlerFields fields;
    fields.routeToken = std::string(authToken);
    return makeHandler(logoutHandler, std::move(fields));
  }
}

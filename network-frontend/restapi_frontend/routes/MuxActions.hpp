// restapi_frontend/routes/MuxActions.hpp - one action per REST operation (private
// to the library).
//
// An action writes its debug line, copies the path parameters into a new
// handler and returns it; the annotation actions refuse widget kinds that
// carry no annotations, the SAML action refuses while SAML is disabled.
#pragma once

#include <restapi_frontend/base/Errors.hpp>
#include <restapi_frontend/handlers/RequestHandlers.hpp>

#include <expected>
#include <memory>
#include <string_view>

namespace interop
{
  class ClientLogger;
}

namespace restapi_frontend
{
  struct Request;

  using RouteResult = std::expected<std::unique_ptr<Handler>, Error>;

  /// A canvas item word of the routes below /canvases/{canvasId}/ and what
  /// its routes do.
  struct WidgetKind
  {
    std::string_view word;
    int32_t elementType;
    /// Debug lines of the list, get, create, patch and delete actions; null
    /// where the route table builds the handler itself (no line) or the
    /// route is refused (see the flags).
    const char* listText;
    const char* getText;
    const char* createText;
    const char* patchText;
    const char* deleteText;
    bool canList;
    bool canGet;
    bool canCreate;
    bool canPatchAndDelete;
    /// Creation is an upload.
    bool multipartCreate;
    /// Has the "download" property (images, videos, pdfs).
    bool hasDownload;
    /// Has the "cells" property (tables).
    bool hasCells;
    /// One of the ten kinds that carry annotations.
    bool annotatable;
  };

  /// The kind of `word`, or null.
  [[nodiscard]] const WidgetKind* findWidgetKind(std::string_view word);

  // Locator helpers for HandlerFields.
  [[nodiscard]] HandlerFields documentFields(std::string_view docId, int32_t docType);
  [[nodiscard]] HandlerFields documentTypeFields(int32_t docType);
  [[nodiscard]] HandlerFields elementListFields(std::string_view docId, int32_t docType, int32_t elementType);
  [[nodiscard]] HandlerFields elementFields(std::string_view docId, int32_t docType, std::string_view elementId,
                                            int32_t elementType);

  class MuxActions
  {
  public:
    MuxActions(const interop::ClientLogger& logger, const Request& request) : m_logger(logger), m_request(request) {}

    /// The debug line, then a handler of `row`.
    template <class... Args>
    RouteResult logged(const HandlerRow& row, HandlerFields fields, std::string_view text, const Args&... args) const
    {
      // Asked first: a line the host's log drops is not built.
      if (keepsDebug())
        debug(interop::format(text, args...));
      return makeHandler(row, std::move(fields));
    }

    // Actions of one operation each: the debug line, then the handler.
    RouteResult getUsersList() const;
    RouteResult getUser(std::string_view userId) const;
    RouteResult getApiTokensList(std::string_view userId) const;
    RouteResult getApiToken(std::string_view userId, std::string_view tokenId) const;
    RouteResult getGroupsList() const;
    RouteResult getGroup(std::string_view groupId) const;
    RouteResult getGroupMembers(std::string_view groupId) const;
    RouteResult getClientList() const;
    RouteResult getClient(std::string_view clientId) const;
    RouteResult getWorkspaceList(std::string_view clientId) const;
    RouteResult getVideoOutputsList(std::string_view clientId) const;
    RouteResult getClientStateVideoInputsList(std::string_view clientId) const;
    RouteResult getWorkspace(std::string_view clientId, std::string_view workspaceId) const;
    RouteResult getVideoOutput(std::string_view clientId, std::string_view videoOutputId) const;
    RouteResult getClientStateVideoInput(std::string_view clientId, std::string_view videoInputId) const;
    RouteResult getCanvasList() const;
    RouteResult getCanvas(std::string_view canvasId) const;
    RouteResult getCanvasPreview(std::string_view canvasId) const;
    RouteResult getCanvasPermissions(std::string_view canvasId) const;
    RouteResult getCanvasColorPresets(std::string_view canvasId) const;
    RouteResult getAuditLog() const;
    RouteResult exportAuditLog() const;
    RouteResult getFolderList() const;
    RouteResult getFolder(std::string_view folderId) const;
    RouteResult getFolderPermissions(std::string_view folderId) const;
    RouteResult login() const;
    RouteResult blockUser(std::string_view userId) const;
    RouteResult unblockUser(std::string_view userId) const;
    RouteResult approveUser(std::string_view userId) const;
    RouteResult setUserPassword(std::string_view userId) const;
    RouteResult changeUserEmail(std::string_view userId) const;
    RouteResult forcePasswordResetUser(std::string_view userId) const;
    RouteResult createApiToken(std::string_view userId) const;
    RouteResult openWorkspaceCanvas(std::string_view clientId, std::string_view workspaceId) const;
    RouteResult copyCanvas(std::string_view canvasId) const;
    RouteResult moveCanvas(std::string_view canvasId) const;
    RouteResult saveCanvasDemo(std::string_view canvasId) const;
    RouteResult resetCanvasDemo(std::string_view canvasId) const;
    RouteResult setCanvasPermissions(std::string_view canvasId) const;
    RouteResult reloadCerts() const;
    RouteResult sendTestEmail() const;
    RouteResult patchUser(std::string_view userId) const;
    RouteResult patchApiToken(std::string_view userId, std::string_view tokenId) const;
    RouteResult patchWorkspace(std::string_view clientId, std::string_view workspaceId) const;
    RouteResult patchVideoOutput(std::string_view clientId, std::string_view videoOutputId) const;
    RouteResult renameCanvas(std::string_view canvasId) const;
    RouteResult patchColorPresets(std::string_view canvasId) const;
    RouteResult renameFolder(std::string_view folderId) const;
    RouteResult deleteUser(std::string_view userId) const;
    RouteResult deleteApiToken(std::string_view userId, std::string_view tokenId) const;
    RouteResult deleteGroup(std::string_view groupId) const;
    RouteResult deleteGroupMember(std::string_view groupId, std::string_view userId) const;
    RouteResult deleteCanvas(std::string_view canvasId) const;
    RouteResult deleteFolder(std::string_view folderId) const;
    RouteResult deleteFolderChildren(std::string_view folderId) const;
    RouteResult getServerInfo() const;
    RouteResult getServerConfig() const;
    RouteResult patchGroup(std::string_view groupId) const;
    RouteResult setServerConfig() const;

    // Widgets of the kinds table.
    RouteResult listWidgets(const WidgetKind& kind, std::string_view canvasId) const;
    RouteResult getWidget(const WidgetKind& kind, std::string_view canvasId, std::string_view widgetId) const;
    RouteResult createWidget(const WidgetKind& kind, std::string_view canvasId) const;
    RouteResult patchWidget(const WidgetKind& kind, std::string_view canvasId, std::string_view widgetId) const;
    RouteResult deleteWidget(const WidgetKind& kind, std::string_view canvasId, std::string_view widgetId) const;
    RouteResult downloadAsset(const WidgetKind& kind, std::string_view canvasId, std::string_view widgetId) const;
    RouteResult getTableCellList(std::string_view canvasId) const;
    RouteResult cloneWidget(std::string_view canvasId) const;

    // Annotations; parentKind is the path's word, checked by the action.
    RouteResult createAnnotation(std::string_view canvasId, std::string_view parentKind,
                                 std::string_view parentId) const;
    RouteResult listAnnotations(std::string_view canvasId, std::string_view parentKind,
                                std::string_view parentId) const;
    RouteResult getAnnotation(std::string_view canvasId, std::string_view parentKind, std::string_view parentId,
                              std::string_view annotationId) const;
    RouteResult patchAnnotation(std::string_view canvasId, std::string_view parentKind, std::string_view parentId,
                                std::string_view annotationId) const;
    RouteResult deleteAnnotation(std::string_view canvasId, std::string_view parentKind, std::string_view parentId,
                                 std::string_view annotationId) const;
    RouteResult createAnnotationOnSharedCanvas(std::string_view canvasId) const;
    RouteResult listAnnotationsOnSharedCanvas(std::string_view canvasId) const;
    RouteResult getAnnotationOnSharedCanvas(std::string_view canvasId, std::string_view annotationId) const;
    RouteResult patchAnnotationOnSharedCanvas(std::string_view canvasId, std::string_view annotationId) const;
    RouteResult deleteAnnotationOnSharedCanvas(std::string_view canvasId, std::string_view annotationId) const;

    // Assets and mipmaps by hash (no debug line).
    RouteResult getMipmapInfo(std::string_view publicHashHex) const;
    RouteResult downloadMipmapLevel(std::string_view publicHashHex, uint32_t level) const;
    RouteResult downloadAssetByHash(std::string_view publicHashHex) const;

    RouteResult samlLogin() const;
    RouteResult logout(std::string_view authToken) const;

    void debug(std::string_view line) const;
    [[nodiscard]] bool keepsDebug() const;

  private:
    RouteResult annotationHandler(const HandlerRow& row, std::string_view refusal, bool shared,
                                  std::string_view canvasId, std::string_view parentKind, std::string_view parentId,
                                  std::string_view annotationId) const;
    [[nodiscard]] std::string canvasIdOfRequest() const;
    [[nodiscard]] uint32_t pageOfRequest() const;

    const interop::ClientLogger& m_logger;
    const Request& m_request;
  };
}

// restapi_frontend/handlers/RequestHandlers.hpp - the request handlers of the REST
// routes.
//
// Every route's handler is one RouteHandler set up from a HandlerRow (its
// parser, its answer writer and what its call sends) and the ids the route
// found in the path. The named specs (kCanvasHandler, ...) are the handler
// types; the mux actions and route tables build handlers from them.
#pragma once

#include <restapi_frontend/base/Handler.hpp>
#include <restapi_frontend/parsing/HttpRequestParsers.hpp>

#include <interop/ApiCall.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace restapi_frontend
{
  enum class ParserKind
  {
    None,
    Query,
    Body,
    Multipart
  };

  enum class WriterKind
  {
    /// The default forwarder.
    Forward,
    /// A file answer becomes a file download.
    Download,
    /// An audit-log page: the link goes into a Link header.
    AuditLogPage,
    /// Mipmap information, cacheable for five years.
    MipmapInfo,
    /// Server information with the front end's runtime version.
    ServerInfo
  };

  /// The query text a call sends.
  enum class QueryMode
  {
    /// None (the slot takes no query).
    None,
    /// The request's raw query.
    Request,
    /// The row's fixed text alone.
    Fixed,
    /// The request's raw query, "&", the fixed text.
    RequestAndFixed,
    /// The annotation parent context (mergeParentContext).
    ParentContext,
    /// The empty text.
    Empty
  };

  /// The body text (params) a call sends.
  enum class BodyMode
  {
    None,
    Request,
    Empty
  };

  enum class SubscribeMode
  {
    /// The query parser's flag (queryParser handlers).
    FromQuery,
    /// Never streams.
    Never,
    /// Always streams, whatever the query says.
    Always
  };

  enum class TokenMode
  {
    /// The parser's token.
    Parser,
    /// The token the route table read (logout).
    Route,
    /// No token (login, server information).
    None
  };

  struct HandlerRow
  {
    const char* name;
    interop::Operation operation;
    ParserKind parser;
    WriterKind writer;
    QueryMode query;
    const char* fixedQuery;
    BodyMode body;
    SubscribeMode subscribe;
    TokenMode token = TokenMode::Parser;
  };

  /// The ids and fixed fields a route hands to its handler.
  struct HandlerFields
  {
    /// Locators, types, hash, canvas id, page and level of the call.
    interop::ApiCall call;
    /// Annotation parent context.
    std::string parentId;
    std::string parentType;
    bool isSharedCanvas = false;
    /// The route table's token (logout).
    std::string routeToken;
  };

  class RouteHandler : public Handler
  {
  public:
    RouteHandler(const HandlerRow& row, HandlerFields fields);
    ~RouteHandler() override;

    [[nodiscard]] const HandlerRow& row() const { return m_row; }
    HttpRequestParser* parser() override;
    [[nodiscard]] bool subscribe() const override;
    [[nodiscard]] bool maySubscribe(const Request& request) const override;
    [[nodiscard]] interop::ApiCall apiCall() const override;
    [[nodiscard]] std::optional<interop::ApiCall> uploadCheck(const Request& request) const override;
    ProcessResult processApiResponse(const interop::Answer& answer, ResponseWriter& writer,
                                     const Request& request) override;

  private:
    const HandlerRow& m_row;
    HandlerFields m_fields;
    std::unique_ptr<HttpRequestParser> m_parser;
  };

  [[nodiscard]] std::unique_ptr<Handler> makeHandler(const HandlerRow& row, HandlerFields fields);

  /// The bounds of a body without a token on the routes that need none:
  /// the reset-token request and the e-mail confirmation, then the
  /// registration and the password reset (which carry a password). The
  /// sign-in keeps the setting's bound.
  inline constexpr uint64_t kAnonymousSmallBodyLimit = 512;
  inline constexpr uint64_t kAnonymousBodyLimit = 1024;
  /// The route's bound of a body without a token (0: the setting's).
  [[nodiscard]] uint64_t anonymousBodyLimit(const HandlerRow& row);

  /// The query text of the annotation handlers: parent_id, the optional
  /// parent_is_shared_canvas and parent_type, form-encoded in that order,
  /// then "&" and `query` when that is not empty.
  [[nodiscard]] std::string mergeParentContext(std::string_view query, std::string_view parentId,
                                               std::string_view parentType, bool isSharedCanvas);

  // The answer writers of the special handlers.
  ProcessResult writeDownloadAnswer(const interop::Answer& answer, ResponseWriter& writer, const Request& request);
  ProcessResult writeAuditLogPage(const interop::Answer& answer, ResponseWriter& writer);
  ProcessResult writeMipmapInfo(const interop::Answer& answer, ResponseWriter& writer);
  ProcessResult writeServerInfo(const interop::Answer& answer, ResponseWriter& writer);
  /// The key and value that writeServerInfo adds.
  inline constexpr const char* kRuntimeVersionKey = "frontend_runtime_version";
  [[nodiscard]] std::string frontendRuntimeVersion();

  // The handler types.
#define ZORV_HANDLER_ROWS(X)                                                                                           \
  X(addGroupMemberHandler, CreateElement, Body, Forward, Request, "", Request, Never)                                  \
  X(annotationListHandler, GetElementList, Query, Forward, ParentContext, "", None, FromQuery)                         \
  X(apiTokenHandler, GetElement, Query, Forward, Request, "", None, FromQuery)                                         \
  X(apiTokensListHandler, GetElementList, Query, Forward, Request, "", None, FromQuery)                                \
  X(approveUserHandler, SetDocument, Body, Forward, Fixed, "action=approve", Request, Never)                           \
  X(auditLogHandler, GetElementList, Query, AuditLogPage, Request, "", None, Never)                                    \
  X(blockUserHandler, SetDocument, Body, Forward, Fixed, "action=block", Request, Never)                               \
  X(canvasColorPresetsHandler, GetDocument, Body, Forward, Fixed, "action=color-presets", None, Never)                 \
  X(canvasHandler, GetDocument, Query, Forward, RequestAndFixed, "action=info", None, FromQuery)                       \
  X(canvasListHandler, GetDocumentList, Query, Forward, RequestAndFixed, "action=info", None, FromQuery)               \
  X(canvasPermissionsHandler, GetDocument, Query, Forward, Fixed, "action=permissions", None, FromQuery)               \
  X(canvasPreviewHandler, GetDocument, Query, Download, RequestAndFixed, "action=preview", None, FromQuery)            \
  X(changeUserEmailHandler, SetDocument, Body, Forward, Fixed, "action=change_email", Request, Never)                  \
  X(clientHandler, GetDocument, Query, Forward, Request, "", None, FromQuery)                                          \
  X(clientListHandler, GetDocumentList, Query, Forward, Request, "", None, FromQuery)                                  \
  X(confirmEmailHandler, CreateDocument, Body, Forward, Fixed, "action=confirm_email", Request, Never)                 \
  X(copyCanvasHandler, SetDocument, Body, Forward, Fixed, "action=copy", Request, Never)                               \
  X(copyFolderHandler, SetElement, Body, Forward, Fixed, "action=copy", Request, Never)                                \
  X(createAnnotationHandler, CreateElement, Body, Forward, ParentContext, "", Request, Never)                          \
  X(createApiTokenHandler, CreateElement, Body, Forward, Request, "", Request, Never)                                  \
  X(createAssetWidgetHandler, CreateElement, Multipart, Forward, Request, "", Request, Never)                          \
  X(createCanvasHandler, CreateDocument, Body, Forward, Request, "", Request, Never)                                   \
  X(createFolderHandler, CreateElement, Body, Forward, Request, "", Request, Never)                                    \
  X(createGroupHandler, CreateDocument, Body, Forward, Request, "", Request, Never)                                    \
  X(createResetTokenHandler, CreateDocument, Body, Forward, Fixed, "action=create_reset_token", Request, Never)        \
  X(createUserHandler, CreateDocument, Body, Forward, Fixed, "action=create_user", Request, Never)                     \
  X(createWidgetHandler, CreateElement, Body, Forward, Request, "", Request, Never)                                    \
  X(deleteAnnotationHandler, DeleteElement, Query, Forward, ParentContext, "", None, FromQuery)                        \
  X(deleteApiTokenHandler, DeleteElement, Body, Forward, Request, "", None, Never)                                     \
  X(deleteCanvasHandler, DeleteDocument, Query, Forward, Request, "", None, FromQuery)                                 \
  X(deleteFolderChildrenHandler, DeleteElement, Body, Forward, Fixed, "action=children", None, Never)                  \
  X(deleteFolderHandler, DeleteElement, Body, Forward, Empty, "", None, Never)                                         \
  X(deleteGroupHandler, DeleteDocument, Query, Forward, Request, "", None, FromQuery)                                  \
  X(deleteGroupMemberHandler, DeleteElement, Query, Forward, Request, "", None, FromQuery)                             \
  X(deleteUserHandler, DeleteDocument, Query, Forward, Request, "", None, FromQuery)                                   \
  X(deleteWidgetHandler, DeleteElement, Query, Forward, Request, "", None, FromQuery)                                  \
  X(downloadAssetByHashHandler, GetAssetByHash, Query, Download, None, "", None, FromQuery)                            \
  X(downloadAssetHandler, GetAsset, Query, Download, Request, "", None, FromQuery)                                     \
  X(downloadMipmapLevelHandler, GetMipmapLevel, Query, Download, None, "", None, FromQuery)                            \
  X(exportAuditLogHandler, GetElementList, Query, Download, Request, "", None, Always)                                 \
  X(folderHandler, GetElement, Query, Forward, Request, "", None, FromQuery)                                           \
  X(folderListHandler, GetElementList, Query, Forward, Request, "", None, FromQuery)                                   \
  X(folderPermissionsHandler, GetElement, Query, Forward, Fixed, "action=permissions", None, FromQuery)                \
  X(forcePasswordResetHandler, SetDocument, Body, Forward, Fixed, "action=force_password_reset", Request, Never)       \
  X(getAnnotationHandler, GetElement, Query, Forward, ParentContext, "", None, FromQuery)                              \
  X(groupHandler, GetDocument, Query, Forward, Request, "", None, FromQuery)                                           \
  X(groupListHandler, GetDocumentList, Query, Forward, Request, "", None, FromQuery)                                   \
  X(groupMembersHandler, GetElementList, Query, Forward, Request, "", None, FromQuery)                                 \
  X(mipmapInfoHandler, GetMipmapInfo, Query, MipmapInfo, None, "", None, FromQuery)                                    \
  X(moveCanvasHandler, SetDocument, Body, Forward, Fixed, "action=move", Request, Never)                               \
  X(moveFolderHandler, SetElement, Body, Forward, Fixed, "action=move", Request, Never)                                \
  X(openWorkspaceCanvasHandler, SetElement, Body, Forward, Fixed, "action=open_canvas", Request, Never)                \
  X(patchAnnotationHandler, SetElement, Body, Forward, ParentContext, "", Request, Never)                              \
  X(patchApiTokenHandler, SetElement, Body, Forward, Request, "", Request, Never)                                      \
  X(patchCanvasPermissionsHandler, SetDocument, Body, Forward, Fixed, "action=permissions", Request, Never)            \
  X(patchColorPresetsHandler, SetDocument, Body, Forward, Fixed, "action=color-presets", Request, Never)               \
  X(patchFolderPermissionsHandler, SetElement, Body, Forward, Fixed, "action=permissions", Request, Never)             \
  X(patchGroupHandler, SetDocument, Body, Forward, Request, "", Request, Never)                                        \
  X(patchServerConfigHandler, SetElement, Body, Forward, Fixed, "action=update_server_settings", Request, Never)       \
  X(patchUserHandler, SetDocument, Body, Forward, Fixed, "action=setinfo", Request, Never)                             \
  X(patchVideoOutputHandler, SetElement, Body, Forward, Request, "", Request, Never)                                   \
  X(patchWidgetHandler, SetElement, Body, Forward, Request, "", Request, Never)                                        \
  X(patchWorkspaceHandler, SetElement, Body, Forward, Fixed, "action=set_workspace", Request, Never)                   \
  X(registerUserHandler, CreateDocument, Body, Forward, Fixed, "action=register_user", Request, Never)                 \
  X(reloadCertHandler, SetElement, Query, Forward, Fixed, "action=update_tls_config", Empty, FromQuery)                \
  X(renameCanvasHandler, SetDocument, Body, Forward, Fixed, "action=rename", Request, Never)                           \
  X(renameFolderHandler, SetElement, Body, Forward, Fixed, "action=rename", Request, Never)                            \
  X(resetCanvasDemoHandler, SetDocument, Query, Forward, Fixed, "action=restoredemo", Empty, FromQuery)                \
  X(resetUserPasswordHandler, CreateDocument, Body, Forward, Fixed, "action=reset_user_password", Request, Never)      \
  X(saveCanvasDemoHandler, SetDocument, Query, Forward, Fixed, "action=savedemo", Empty, FromQuery)                    \
  X(sendTestEmailHandler, SetElement, Query, Forward, Fixed, "action=send_test_email", Empty, FromQuery)               \
  X(serverConfigHandler, GetElementList, Query, Forward, Request, "", None, FromQuery)                                 \
  X(setPasswordHandler, SetDocument, Body, Forward, Fixed, "action=setpassword", Request, Never)                       \
  X(unblockUserHandler, SetDocument, Body, Forward, Fixed, "action=unblock", Request, Never)                           \
  X(userHandler, GetDocument, Query, Forward, Request, "", None, FromQuery)                                            \
  X(userListHandler, GetDocumentList, Query, Forward, Request, "", None, FromQuery)                                    \
  X(validateResetTokenHandler, CreateDocument, Query, Forward, RequestAndFixed, "action=validate_reset_token", Empty,  \
    FromQuery)                                                                                                         \
  X(videoInputHandler, GetElement, Query, Forward, Request, "", None, FromQuery)                                       \
  X(videoInputsListHandler, GetElementList, Query, Forward, Request, "", None, FromQuery)                              \
  X(videoOutputHandler, GetElement, Query, Forward, Request, "", None, FromQuery)                                      \
  X(videoOutputsListHandler, GetElementList, Query, Forward, Request, "", None, FromQuery)                             \
  X(widgetHandler, GetElement, Query, Forward, Request, "", None, FromQuery)                                           \
  X(widgetListHandler, GetElementList, Query, Forward, Request, "", None, FromQuery)                                   \
  X(workspaceHandler, GetElement, Query, Forward, Request, "", None, FromQuery)                                        \
  X(workspaceListHandler, GetElementList, Query, Forward, Request, "", None, FromQuery)

#define ZORV_DECLARE_HANDLER_ROW(name, ...) extern const HandlerRow name;
  ZORV_HANDLER_ROWS(ZORV_DECLARE_HANDLER_ROW)
#undef ZORV_DECLARE_HANDLER_ROW

  extern const HandlerRow loginHandler;
  extern const HandlerRow logoutHandler;
  extern const HandlerRow serverInfoHandler;
}

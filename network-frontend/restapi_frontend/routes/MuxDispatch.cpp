/*
 * Turns an already split request path into a handler or a refusal, judging by segment count and
 * fixed words. splitPath cuts the path into views; validateApiPrefix has to accept them next,
 * because the four serve functions index the resource word without a length check; authRequired
 * tells from the same segments whether a token is needed. The serve functions mostly hand over to
 * per-resource functions, where the segment count guards the reads of later segments. A result has
 * three states: nullopt for no matching route, an error for a recognised path used wrongly, or
 * what the chosen action or makeHandler returned.
 */
#include <restapi_frontend/routes/MuxDispatch.hpp>

#include <restapi_frontend/base/Request.hpp>

#include <interop/NetworkFrontend.h>

#include <charconv>

namespace restapi_frontend
{
  namespace
  {
    using Result = std::optional<RouteResult>;

    // An engaged optional that holds an error: the route was recognised but refused. This must
    // stay distinct from std::nullopt, which the functions below return when nothing matched.
    Result refuse(Error error) { return RouteResult(std::unexpected(std::move(error))); }

    // The arguments fill the %v places of the text in order, so GET on /api/v1/users/login gives
    // "Wrong method for login".
    template <class... Args>
    Result badRequest(std::string_view text, const Args&... args)
    {
      return refuse(makeError(ErrorKind::BadRequest, text, args...));
    }

    Result handler(const HandlerRow& row, HandlerFields fields) { return makeHandler(row, std::move(fields)); }

    bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words)
    {
      for (const std::string_view candidate : words)
        if (word == candidate)
          return true;
      return false;
    }

    // ---- GET ----

    Result getUsers(const RouteContext& c)
    {
      const Segments& s = c.segments;
      const MuxActions& a = c.actions;
      // The count includes the empty segment 0, so /api/v1/users has 4 segments, /api/v1/users/42
      // has 5 and /api/v1/users/42/access-tokens has 6. Each case reads only indexes below its own
      // count.
      switch (s.size())
      {
      case 4:
        return a.getUsersList();
      case 5:
        // These two words are POST actions in postUsers. Without this test a GET on them would be
        // looked up as a user with the id "login" or "logout".
        if (isOneOf(s[DocId], {"login", "logout"}))
          return badRequest("Wrong method for %v", s[DocId]);
        return a.getUser(s[DocId]);
      case 6:
        if (s[ObjectTypeOrAction] == "access-tokens")
          return a.getApiTokensList(s[DocId]);
        if (s[ObjectTypeOrAction] == "validate-reset-token")
        {
          // The reset token routes carry the literal word "password" where other routes carry a
          // user id, so a real id is refused here.
          if (s[DocId] != "password")
            return badRequest("Unknown action \"validate-reset-token\" for user %v", s[DocId]);
          return handler(validateResetTokenHandler, documentTypeFields(GCI_USER));
        }
        break;
      case 7:
        if (s[ObjectTypeOrAction] == "access-tokens")
          return a.getApiToken(s[DocId], s[ObjectId]);
        break;
      }
      return std::nullopt;
    }

    Result getGroups(const RouteContext& c)
    {
      const Segments& s = c.segments;
      const MuxActions& a = c.actions;
      switch (s.size())
      {
      case 4:
        return a.getGroupsList();
      case 5:
        return a.getGroup(s[DocId]);
      case 6:
        if (s[ObjectTypeOrAction] != "members")
          return badRequest("Unknown object type %v", s[ObjectTypeOrAction]);
        return a.getGroupMembers(s[DocId]);
      }
      return std::nullopt;
    }

    Result getClients(const RouteContext& c)
    {
      const Segments& s = c.segments;
      const MuxActions& a = c.actions;
      switch (s.size())
      {
      case 4:
        return a.getClientList();
      case 5:
        return a.getClient(s[DocId]);
      case 6:
      {
        // The same three words are accepted with and without an id: 6 segments list the objects of
        // a client, 7 fetch one of them. A new object type has to be added to both cases.
        const std::string_view x = s[ObjectTypeOrAction];
        if (x == "workspaces")
          return a.getWorkspaceList(s[DocId]);
        if (x == "video-outputs")
          return a.getVideoOutputsList(s[DocId]);
        if (x == "video-inputs")
          return a.getClientStateVideoInputsList(s[DocId]);
        return badRequest("Unknown object type %v", x);
      }
      case 7:
      {
        const std::string_view x = s[ObjectTypeOrAction];
        const std::string_view id = s[ObjectId];
        if (x == "workspaces")
          return a.getWorkspace(s[DocId], id);
        if (x == "video-outputs")
          return a.getVideoOutput(s[DocId], id);
        if (x == "video-inputs")
          return a.getClientStateVideoInput(s[DocId], id);
        return badRequest("Unknown object type %v", x);
      }
      }
      return std::nullopt;
    }

    Result getMipmaps(const RouteContext& c)
    {
      const Segments& s = c.segments;
      if (s.size() == 5)
        return c.actions.getMipmapInfo(s[DocId]);
      if (s.size() == 6)
      {
        // Decimal digits only (no sign), within 32 bits.
        const std::string_view text = s[ObjectTypeOrAction];
        uint32_t level = 0;
        // from_chars stops at the first character that is no digit, so the end pointer has to be
        // compared with the end of the text: "12" gives level 12, "12x" stops after two characters
        // and is refused, and "4294967296" sets an out-of-range error.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), level);
        if (text.empty() || text.front() == '-' || error != std::errc() || end != text.data() + text.size())
          return badRequest("Invalid mipmap level \"%v\"", text);
        return c.actions.downloadMipmapLevel(s[DocId], level);
      }
      return std::nullopt;
    }

    // Works from the shortest path to the longest, and each length returns inside its own block,
    // so a segment is read only once the lengths without it are gone. For
    // /api/v1/canvases/c1/notes/n1/annotations/a1 there are 9 segments: x is "notes", w is "n1", p
    // is "annotations" and the last one is the annotation id.
    Result getCanvases(const RouteContext& c)
    {
      const Segments& s = c.segments;
      const MuxActions& a = c.actions;
      const size_t n = s.size();
      if (n == 4)
        return a.getCanvasList();
      const std::string_view canvasId = s[DocId];
      if (n == 5)
        return a.getCanvas(canvasId);
      const std::string_view x = s[ObjectTypeOrAction];
      if (n == 6)
      {
        if (x == "preview")
          return a.getCanvasPreview(canvasId);
        if (x == "permissions")
          return a.getCanvasPermissions(canvasId);
        if (x == "color-presets")
          return a.getCanvasColorPresets(canvasId);
        // The fixed words come first, so they win over a widget kind of the same name.
        // findWidgetKind can give null, and a kind without canList gets the same refusal as an
        // unknown word.
        if (const WidgetKind* kind = findWidgetKind(x); kind && kind->canList)
          return a.listWidgets(*kind, canvasId);
        return badRequest("Unknown object type %v", x);
      }
      if (n == 7)
      {
        // Annotations of the shared canvas have no widget id in the path, which makes it one
        // segment shorter: shared-canvas/annotations ends at 7 segments, while
        // {type}/{widgetId}/annotations ends at 8.
        if (x == "shared-canvas")
        {
          if (s[ObjectId] != "annotations")
            return badRequest("Unknown shared-canvas property %v", s[ObjectId]);
          return a.listAnnotationsOnSharedCanvas(canvasId);
        }
        if (const WidgetKind* kind = findWidgetKind(x); kind && kind->canGet)
          return a.getWidget(*kind, canvasId, s[ObjectId]);
        return badRequest("Unknown object type %v", x);
      }
      // The lengths 4 to 7 have returned by now, so at least 8 segments remain and both reads are
      // in range.
      const std::string_view w = s[ObjectId];
      const std::string_view p = s[ObjectProperty];
      if (n == 8)
      {
        if (x == "shared-canvas")
        {
          if (w != "annotations")
            return badRequest("Unknown shared-canvas property %v", w);
          return a.getAnnotationOnSharedCanvas(canvasId, p);
        }
        // Tested before the kind lookup, so annotations are reached whatever the type word is; x
        // is passed on as it came.
        if (p == "annotations")
          return a.listAnnotations(canvasId, x, w);
        const WidgetKind* kind = findWidgetKind(x);
        // A kind with hasDownload accepts only download at this point, so a kind with both flags
        // would never get to the cells branch.
        if (kind && kind->hasDownload)
        {
          if (p != "download")
            return badRequest("Unknown property %v Did you mean download?", p);
          return a.downloadAsset(*kind, canvasId, w);
        }
        if (kind && kind->hasCells)
        {
          if (p != "cells")
            return badRequest("Unknown property %v Did you mean cells?", p);
          return a.getTableCellList(canvasId);
        }
        return badRequest("Object type %v doesn't have property %v", x, p);
      }
      if (n == 9)
      {
        if (p != "annotations")
          return badRequest("Unknown property %v", p);
        return a.getAnnotation(canvasId, x, w, s[ObjectPropertyId]);
      }
      return std::nullopt;
    }

    Result getAuditLog(const RouteContext& c)
    {
      const Segments& s = c.segments;
      if (s.size() == 4)
        return c.actions.getAuditLog();
      // The export word stands where other resources have an id. Another word here is no route
      // rather than a bad request.
      if (s.size() == 5 && s[DocId] == "export-csv")
        return c.actions.exportAuditLog();
      return std::nullopt;
    }

    Result getFolders(const RouteContext& c)
    {
      const Segments& s = c.segments;
      const MuxActions& a = c.actions;
      switch (s.size())
      {
      case 4:
        return a.getFolderList();
      case 5:
        return a.getFolder(s[DocId]);
      case 6:
        if (s[ObjectTypeOrAction] != "permissions")
          return badRequest("Unknown object type %v", s[ObjectTypeOrAction]);
        return a.getFolderPermissions(s[DocId]);
      }
      return std::nullopt;
    }


    // ---- POST ----

    Result postUsers(const RouteContext& c)
    {
      const Segments& s = c.segments;
      const MuxActions& a = c.actions;
      if (s.size() == 4)
        return handler(createUserHandler, documentTypeFields(GCI_USER));
      // With 5 segments the last one is an action and not a user id, so a word outside these four
      // is refused.
      if (s.size() == 5)
      {
        const std::string_view x = s[DocId];
        if (x == "login")
          return a.login();
        if (x == "logout")
          return a.logout(c.token);
        if (x == "register")
          return handler(registerUserHandler, documentTypeFields(GCI_USER));
        if (x == "confirm-email")
          return handler(confirmEmailHandler, documentTypeFields(GCI_USER));
        return badRequest("Wrong method for %v", x);
      }
      if (s.size() != 6)
        return std::nullopt;
      const std::string_view x = s[DocId];
      const std::string_view y = s[ObjectTypeOrAction];
      // The next three actions belong to a fixed word in the id position, "login" or "password".
      // So /users/password/reset is the reset action, while /users/42/password, matched further
      // down, sets the password of user 42.
      if (y == "saml")
      {
        if (x != "login")
          return badRequest("Unknown action \"saml\" for user %v", x);
        return a.samlLogin();
      }
      if (y == "reset")
      {
        if (x != "password")
          return badRequest("Unknown action \"reset\" for user %v", x);
        return handler(resetUserPasswordHandler, documentTypeFields(GCI_USER));
      }
      if (y == "create-reset-token")
      {
        if (x != "password")
          return badRequest("Unknown action \"create-reset-token\" for user %v", x);
        return handler(createResetTokenHandler, documentTypeFields(GCI_USER));
      }
      if (y == "block")
        return a.blockUser(x);
      if (y == "unblock")
        return a.unblockUser(x);
      if (y == "approve")
        return a.approveUser(x);
      if (y == "password")
        return a.setUserPassword(x);
      if (y == "change-email")
        return a.changeUserEmail(x);
      if (y == "reset-password")
        return a.forcePasswordResetUser(x);
      if (y == "access-tokens")
        return a.createApiToken(x);
      return badRequest("Unknown action type %v", y);
    }

    Result postGroups(const RouteContext& c)
    {
      const Segments& s = c.segments;
      if (s.size() == 4)
        return handler(createGroupHandler, documentTypeFields(GCI_GROUP));
      if (s.size() == 6)
      {
        if (s[ObjectTypeOrAction] != "members")
          return badRequest("Unknown object type %v", s[ObjectTypeOrAction]);
        return handler(addGroupMemberHandler, elementListFields(s[DocId], GCI_GROUP, GCI_GROUP_MEMBER));
      }
      return std::nullopt;
    }

    Result postClients(const RouteContext& c)
    {
      const Segments& s = c.segments;
      // Only one POST route exists below clients:
      // /api/v1/clients/{id}/workspaces/{workspace}/open-canvas, which has 8 segments. The length
      // test also keeps the reads below in range.
      if (s.size() != 8)
        return std::nullopt;
      if (s[ObjectTypeOrAction] != "workspaces")
        return badRequest("Unknown object type %v", s[ObjectTypeOrAction]);
      if (s[ObjectProperty] != "open-canvas")
        return badRequest("Unknown action for workspace: %v", s[ObjectProperty]);
      return c.actions.openWorkspaceCanvas(s[DocId], s[ObjectId]);
    }

    Result postCanvases(const RouteContext& c)
    {
      const Segments& s = c.segments;
      const MuxActions& a = c.actions;
      const size_t n = s.size();
      if (n == 4)
        return handler(createCanvasHandler, documentTypeFields(GCI_CANVAS));
      // Covers /canvases/{id}, which has no POST route, and has to come before segment 5 is read.
      if (n < 6)
        return std::nullopt;
      const std::string_view canvasId = s[DocId];
      const std::string_view x = s[ObjectTypeOrAction];
      if (n == 6)
      {
        // Canvas actions and widget type words share this position. The actions are compared
        // first, so findWidgetKind sees only words that are none of them.
        if (x == "copy")
          return a.copyCanvas(canvasId);
        if (x == "move")
          return a.moveCanvas(canvasId);
        if (x == "save")
          return a.saveCanvasDemo(canvasId);
        if (x == "restore")
          return a.resetCanvasDemo(canvasId);
        if (x == "permissions")
          return a.setCanvasPermissions(canvasId);
        if (const WidgetKind* kind = findWidgetKind(x); kind && kind->canCreate)
          return a.createWidget(*kind, canvasId);
        return badRequest("Unknown object type %v", x);
      }
      if (n == 7)
      {
        const std::string_view y = s[ObjectId];
        if (x == "widgets")
        {
          if (y != "clone")
            return badRequest("Unknown action %v for widgets", y);
          return a.cloneWidget(canvasId);
        }
        if (x == "shared-canvas")
        {
          if (y != "annotations")
            return badRequest("Unknown shared-canvas property %v", y);
          return a.createAnnotationOnSharedCanvas(canvasId);
        }
        return badRequest("Unknown object type %v", x);
      }
      if (n == 8)
      {
        // The type word is not looked up at this length; it goes to the action together with the
        // widget id.
        if (s[ObjectProperty] != "annotations")
          return badRequest("Unknown property %v", s[ObjectProperty]);
        return a.createAnnotation(canvasId, x, s[ObjectId]);
      }
      return std::nullopt;
    }

    Result postServerConfig(const RouteContext& c)
    {
      const Segments& s = c.segments;
      // Both actions have exactly 5 segments. A POST on /server-config itself is no route, since
      // changed settings come in through servePatchRequest.
      if (s.size() != 5)
        return std::nullopt;
      if (s[DocId] == "reload-certs")
        return c.actions.reloadCerts();
      if (s[DocId] == "send-test-email")
        return c.actions.sendTestEmail();
      return badRequest("Unknown action %v", s[DocId]);
    }

    Result postFolders(const RouteContext& c)
    {
      const Segments& s = c.segments;
      // Folders are addressed as elements of the server index, so the document id is empty and the
      // folder id, where the path has one, is the element id.
      if (s.size() == 4)
        return handler(createFolderHandler, elementListFields({}, GCI_SERVER_INDEX, GCI_SERVER_INDEX_FOLDER));
      if (s.size() != 6)
        return std::nullopt;
      const std::string_view x = s[ObjectTypeOrAction];
      if (x == "copy")
        return handler(copyFolderHandler, elementFields({}, GCI_SERVER_INDEX, s[DocId], GCI_SERVER_INDEX_FOLDER));
      if (x == "move")
        return handler(moveFolderHandler, elementFields({}, GCI_SERVER_INDEX, s[DocId], GCI_SERVER_INDEX_FOLDER));
      // Permissions use a document type of their own, with the same folder id and element type as
      // copy and move.
      if (x == "permissions")
        return handler(patchFolderPermissionsHandler,
                       elementFields({}, GCI_SERVER_INDEX_PERMISSIONS, s[DocId], GCI_SERVER_INDEX_FOLDER));
      return badRequest("Unknown action type %v", x);
    }

    // ---- PATCH and DELETE below /canvases/{canvasId} ----

    enum class Change
    {
      Patch,
      Delete
    };

    // Shared by patchCanvases and deleteCanvases, so that both methods accept the same paths below
    // a canvas. Needs at least 7 segments, because the item id is read before the length is
    // tested; both callers see to that.
    Result changeCanvasItem(const RouteContext& c, Change change)
    {
      const Segments& s = c.segments;
      const MuxActions& a = c.actions;
      const size_t n = s.size();
      const std::string_view canvasId = s[DocId];
      const std::string_view x = s[ObjectTypeOrAction];
      const std::string_view w = s[ObjectId];
      if (n == 7)
      {
        // One flag covers both methods, so a kind cannot be open to PATCH and closed to DELETE.
        if (const WidgetKind* kind = findWidgetKind(x); kind && kind->canPatchAndDelete)
          return change == Change::Patch ? a.patchWidget(*kind, canvasId, w) : a.deleteWidget(*kind, canvasId, w);
        return badRequest("Unknown object type %v", x);
      }
      if (n == 8)
      {
        const std::string_view p = s[ObjectProperty];
        // The only 8-segment form is shared-canvas/annotations/{annotationId}, where p is the
        // annotation id. In the 9-segment form below, p is the word "annotations" and the id comes
        // after it.
        if (x != "shared-canvas")
          return badRequest("Object type %v doesn't have property %v", x, p);
        if (w != "annotations")
          return badRequest("Unknown shared-canvas property %v", w);
        return change == Change::Patch ? a.patchAnnotationOnSharedCanvas(canvasId, p)
                                       : a.deleteAnnotationOnSharedCanvas(canvasId, p);
      }
      if (n == 9)
      {
        const std::string_view p = s[ObjectProperty];
        if (p != "annotations")
          return badRequest("Unknown property %v", p);
        return change == Change::Patch ? a.patchAnnotation(canvasId, x, w, s[ObjectPropertyId])
                                       : a.deleteAnnotation(canvasId, x, w, s[ObjectPropertyId]);
      }
      return std::nullopt;
    }

    // ---- PATCH ----

    Result patchUsers(const RouteContext& c)
    {
      const Segments& s = c.segments;
      if (s.size() == 5)
      {
        if (isOneOf(s[DocId], {"login", "logout"}))
          return badRequest("Wrong method for %v", s[DocId]);
        return c.actions.patchUser(s[DocId]);
      }
      // The length is tested first, so that segments 5 and 6 exist when they are read. Only a path
      // that names one token matches.
      if (s.size() == 7 && s[ObjectTypeOrAction] == "access-tokens")
        return c.actions.patchApiToken(s[DocId], s[ObjectId]);
      return std::nullopt;
    }

    Result patchClients(const RouteContext& c)
    {
      const Segments& s = c.segments;
      if (s.size() != 7)
        return std::nullopt;
      const std::string_view x = s[ObjectTypeOrAction];
      const std::string_view id = s[ObjectId];
      if (x == "workspaces")
        return c.actions.patchWorkspace(s[DocId], id);
      // video-inputs can be read through getClients but has no PATCH route, so it ends in the
      // refusal below.
      if (x == "video-outputs")
        return c.actions.patchVideoOutput(s[DocId], id);
      return badRequest("Unknown object type %v", x);
    }

    Result patchCanvases(const RouteContext& c)
    {
      const Segments& s = c.segments;
      const size_t n = s.size();
      if (n == 5)
        return c.actions.renameCanvas(s[DocId]);
      if (n == 6)
      {
        const std::string_view x = s[ObjectTypeOrAction];
        // The path has no widget id for the background, so the fixed text "background" serves as
        // the element id.
        if (x == "background")
          return handler(patchWidgetHandler, elementFields(s[DocId], GCI_CANVAS, "background", GCI_CANVAS_BACKGROUND));
        if (x == "color-presets")
          return c.actions.patchColorPresets(s[DocId]);
        return badRequest("Unknown action %v", x);
      }
      // From 7 segments on the path names an item below the canvas. Lengths beyond 9 are let
      // through as well and come back from changeCanvasItem as nullopt.
      if (n >= 7)
        return changeCanvasItem(c, Change::Patch);
      return std::nullopt;
    }

    Result patchFolders(const RouteContext& c)
    {
      const Segments& s = c.segments;
      if (s.size() == 5)
        return c.actions.renameFolder(s[DocId]);
      if (s.size() != 6)
        return std::nullopt;
      const std::string_view x = s[ObjectTypeOrAction];
      // copy and move build the same handlers with the same fields as in postFolders, so a change
      // to one belongs in the other. permissions is accepted only there.
      if (x == "copy")
        return handler(copyFolderHandler, elementFields({}, GCI_SERVER_INDEX, s[DocId], GCI_SERVER_INDEX_FOLDER));
      if (x == "move")
        return handler(moveFolderHandler, elementFields({}, GCI_SERVER_INDEX, s[DocId], GCI_SERVER_INDEX_FOLDER));
      return badRequest("Unknown action %v", x);
    }

    // ---- DELETE ----

    Result deleteUsers(const RouteContext& c)
    {
      const Segments& s = c.segments;
      if (s.size() == 5)
      {
        if (isOneOf(s[DocId], {"login", "logout"}))
          return badRequest("Wrong method for %v", s[DocId]);
        return c.actions.deleteUser(s[DocId]);
      }
      if (s.size() == 7 && s[ObjectTypeOrAction] == "access-tokens")
        return c.actions.deleteApiToken(s[DocId], s[ObjectId]);
      return std::nullopt;
    }

    Result deleteGroups(const RouteContext& c)
    {
      const Segments& s = c.segments;
      if (s.size() == 5)
        return c.actions.deleteGroup(s[DocId]);
      // Removing a member needs its id, so /groups/{id}/members with 6 segments is no route.
      if (s.size() == 7)
      {
        if (s[ObjectTypeOrAction] != "members")
          return badRequest("Unknown object type %v", s[ObjectTypeOrAction]);
        return c.actions.deleteGroupMember(s[DocId], s[ObjectId]);
      }
      return std::nullopt;
    }

    Result deleteCanvases(const RouteContext& c)
    {
      const Segments& s = c.segments;
      if (s.size() == 5)
        return c.actions.deleteCanvas(s[DocId]);
      // A DELETE with 6 segments names a type without an id and matches nothing, so a whole list
      // cannot be deleted this way.
      if (s.size() >= 7)
        return changeCanvasItem(c, Change::Delete);
      return std::nullopt;
    }

    Result deleteFolders(const RouteContext& c)
    {
      const Segments& s = c.segments;
      if (s.size() == 5)
        return c.actions.deleteFolder(s[DocId]);
      if (s.size() == 6)
      {
        if (s[ObjectTypeOrAction] != "children")
          return badRequest("Unknown object type %v", s[ObjectTypeOrAction]);
        return c.actions.deleteFolderChildren(s[DocId]);
      }
      return std::nullopt;
    }
  }

  // The segments point into the caller's text, so that text must outlive them. At most one slash
  // is dropped from the end: "/api/v1/users/" gives "", "api", "v1", "users", but
  // "/api/v1/users//" keeps an empty fifth segment and so counts as a path with an empty id.
  Segments splitPath(std::string_view path)
  {
    if (path.ends_with('/'))
      path.remove_suffix(1);
    Segments segments;
    for (;;)
    {
      const size_t slash = path.find('/');
      // When no slash is left, find gives npos and substr takes the whole rest, so the last
      // segment is stored before the loop ends. An empty path therefore gives one empty segment,
      // never an empty vector.
      segments.push_back(path.substr(0, slash));
      if (slash == std::string_view::npos)
        return segments;
      path.remove_prefix(slash + 1);
    }
  }

  // Must pass before a serve function is called, since those read segment 3 without a test. The
  // length checks also guard the reads after them: "/" gives 1 segment and the empty path message,
  // "/api/v1" gives 3 and is too short, and "/api/v2/users" gets as far as the version message.
  std::optional<Error> validateApiPrefix(const Segments& segments)
  {
    // A path without a leading slash has text in segment 0 and is refused here too.
    if (segments.size() < 2 || !segments[0].empty())
      return makeError(ErrorKind::BadRequest, "Empty path is not supported");
    if (segments.size() < 4)
      return makeError(ErrorKind::BadRequest, "URL is too short to be a valid request");
    if (segments[RootPrefix] == "api" && segments[APIVersion] == "v1")
      return std::nullopt;
    if (segments[RootPrefix] == "api")
      return makeError(ErrorKind::BadRequest, "Unsupported API version %v", segments[APIVersion]);
    return makeError(ErrorKind::BadRequest, "All requests should be prefixed with /api/");
  }

  // Judges by length and words only. The method is no input, so one path has one answer for GET,
  // POST, PATCH and DELETE alike. Paths not singled out below need a token.
  bool authRequired(const Segments& segments)
  {
    if (segments.size() < 4)
      return true;
    const std::string_view docType = segments[DocType];
    switch (segments.size())
    {
    // Lengths matter as much as words: the list /canvases with 4 segments needs a token, while
    // /canvases/{id} with 5 does not.
    case 4:
      return !isOneOf(docType, {"server-info", "server-config"});
    case 5:
      // logout is not in this list, so it needs a token, which postUsers hands on to the logout
      // action.
      if (docType == "users" && isOneOf(segments[DocId], {"login", "register", "confirm-email"}))
        return false;
      return !isOneOf(docType, {"canvases", "mipmaps", "assets"});
    case 6:
    {
      const std::string_view id = segments[DocId];
      const std::string_view action = segments[ObjectTypeOrAction];
      // These pairs mirror the fixed words that getUsers and postUsers test: /users/password/reset
      // needs no token, /users/42/password does. A new public action has to be added in both
      // places.
      if (docType == "users")
        return !((id == "login" && action == "saml") ||
                 (id == "password" && isOneOf(action, {"create-reset-token", "validate-reset-token", "reset"})));
      // For canvases the list is turned round: these four actions need a token and other words do
      // not.
      if (docType == "canvases")
        return isOneOf(action, {"move", "copy", "save", "restore"});
      return docType != "mipmaps";
    }
    case 7:
    case 8:
    case 9:
      return docType != "canvases";
    default:
      return true;
    }
  }

  // Reads segment 3 at once, so the segments must have passed validateApiPrefix. An unknown
  // resource word gives nullopt, which leaves the answer to the caller.
  std::optional<RouteResult> serveGetRequest(const RouteContext& c)
  {
    const std::string_view docType = c.segments[DocType];
    if (docType == "server-info")
      return c.actions.getServerInfo();
    if (docType == "server-config")
      return c.actions.getServerConfig();
    if (docType == "users")
      return getUsers(c);
    // Result() is the empty optional, so any length other than the 5 segments of /assets/{hash} is
    // no match.
    if (docType == "assets")
      return c.segments.size() == 5 ? c.actions.downloadAssetByHash(c.segments[DocId]) : Result();
    if (docType == "groups")
      return getGroups(c);
    if (docType == "clients")
      return getClients(c);
    if (docType == "mipmaps")
      return getMipmaps(c);
    if (docType == "canvases")
      return getCanvases(c);
    if (docType == "audit-log")
      return getAuditLog(c);
    if (docType == "canvas-folders")
      return getFolders(c);
    return std::nullopt;
  }

  // mipmaps, assets and audit-log have GET routes only, so those words fall through to nullopt
  // here.
  std::optional<RouteResult> servePostRequest(const RouteContext& c)
  {
    const std::string_view docType = c.segments[DocType];
    if (docType == "users")
      return postUsers(c);
    if (docType == "groups")
      return postGroups(c);
    if (docType == "clients")
      return postClients(c);
    if (docType == "canvases")
      return postCanvases(c);
    if (docType == "server-config")
      return postServerConfig(c);
    if (docType == "canvas-folders")
      return postFolders(c);
    return std::nullopt;
  }

  std::optional<RouteResult> servePatchRequest(const RouteContext& c)
  {
    const Segments& s = c.segments;
    const std::string_view docType = s[DocType];
    if (docType == "users")
      return patchUsers(c);
    if (docType == "groups")
      return s.size() == 5 ? c.actions.patchGroup(s[DocId]) : Result();
    if (docType == "clients")
      return patchClients(c);
    if (docType == "canvases")
      return patchCanvases(c);
    if (docType == "server-config")
      return c.actions.setServerConfig();
    if (docType == "canvas-folders")
      return patchFolders(c);
    return std::nullopt;
  }

  // Clients and server-config have no DELETE routes, so those words end as nullopt.
  std::optional<RouteResult> serveDeleteRequest(const RouteContext& c)
  {
    const std::string_view docType = c.segments[DocType];
    if (docType == "users")
      return deleteUsers(c);
    if (docType == "groups")
      return deleteGroups(c);
    if (docType == "canvases")
      return deleteCanvases(c);
    if (docType == "canvas-folders")
      return deleteFolders(c);
    return std::nullopt;
  }
}

// The route tables: every route's call (slot, locators, types, query, body,
// token, subscribe flag) and every refusal, from requests built here.
#include "RoutesTestSupport.hpp"

#include <restapi_frontend/base/Handler.hpp>
#include <restapi_frontend/base/Settings.hpp>
#include <restapi_frontend/handlers/RequestHandlers.hpp>
#include <restapi_frontend/routes/Mux.hpp>

#include <interop/ClientLogger.hpp>
#include <interop/NetworkFrontend.h>
#include <interop/ProxyCredential.hpp>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

using namespace restapi_frontend;
namespace route_test
{
  using interop::ApiCall;
  using Op = interop::Operation;

  // callOf sends this as the Private-Token header unless a test gives its own headers, and
  // checkRows expects it back in authToken for rows without NoToken.
  constexpr const char* kToken = "tok";
  // Goes into each request that the method-and-target callOf builds, GET and DELETE included. A
  // route that takes no body must therefore leave params empty, and a row without WithBody or
  // Multipart fails if the text leaks through.
  constexpr const char* kBody = "{\"b\":1}";
  // checkRows appends this to each row's path. A row whose expected query is not plain "q=1" shows
  // what its handler does with the client's query: keep it and add to it, put something in front
  // of it, or drop it.
  constexpr const char* kQuery = "q=1";

  // Guards debugLines, which the log callback fills. Both live at namespace scope because the
  // callback is a plain function pointer and has no object to reach them through.
  std::mutex logMutex;
  std::vector<std::string> debugLines;
  // Takes logMutex itself, so code that holds that mutex must not make a call that logs:
  // std::mutex is not recursive and the thread would lock it twice.
  void recordDebug(const char* line)
  {
    std::lock_guard lock(logMutex);
    debugLines.emplace_back(line);
  }
  void ignoreLine(const char*) {}
  // Only the first slot records, and ActionsWriteTheirDebugLines reads what arrived there. Lines
  // sent to the other three slots are dropped, so a message moved to another level disappears from
  // that test's list.
  const GoClientLoggerIntf kLogTable{recordDebug, ignoreLine, ignoreLine, ignoreLine};

  // Flattens a call into one text, so that a single EXPECT_EQ compares the fields together and a
  // failure prints both calls whole. Only fields named in this format are compared: a member added
  // to ApiCall must be added here too, or the route rows will not notice a wrong value in it.
  std::string describe(const ApiCall& c)
  {
    return interop::format("%v token=%q subscribe=%t doc=(%q,%v) elem=((%q,%v),%q,%v) docType=%v elemType=%v "
                           "params=%q query=%q hash=%q canvas=%q page=%v level=%v",
                           interop::operationSlotName(c.operation), c.authToken, c.subscribe, c.document.docId,
                           c.document.docType, c.element.document.docId, c.element.document.docType,
                           c.element.elementId, c.element.elementType, c.documentType, c.elementType, c.params, c.query,
                           c.publicHashHex, c.canvasId, c.page, c.level);
  }

  // The builders below start from this one. `query` is the complete query the handler should
  // produce, not the one the client sent; fields a builder does not set keep ApiCall's defaults
  // and are compared with those values.
  ApiCall base(Op op, std::string query)
  {
    ApiCall call;
    call.operation = op;
    call.query = std::move(query);
    return call;
  }
  // A call on one document named by id: the type goes into the document locator, while the
  // separate documentType field stays at its default. Compare T, which does the reverse.
  ApiCall D(Op op, std::string id, int type, std::string query)
  {
    ApiCall call = base(op, std::move(query));
    call.document = {std::move(id), type};
    return call;
  }
  // A call on a document type with no id, as for listing or creating documents. Only documentType
  // is set; a handler that filled the document locator's type instead would fail the comparison.
  ApiCall T(Op op, int type, std::string query)
  {
    ApiCall call = base(op, std::move(query));
    call.documentType = type;
    return call;
  }
  // A call on the elements of one document, as for listing them or creating one. The document sits
  // in the top-level locator and the kind in elementType; the element locator stays at its default
  // because no element id is known yet.
  ApiCall L(Op op, std::string id, int type, int elementType, std::string query)
  {
    ApiCall call = D(op, std::move(id), type, std::move(query));
    call.elementType = elementType;
    return call;
  }
  // A call on one existing element. Its document is nested inside the element locator, so the
  // top-level document and elementType stay at their defaults. Mind the argument order: the
  // element's id stands between the two types, as in E(op, "u1", GCI_API_TOKENS, "t1",
  // GCI_API_TOKEN, query).
  ApiCall E(Op op, std::string docId, int docType, std::string id, int elementType, std::string query)
  {
    ApiCall call = base(op, std::move(query));
    call.element = {{std::move(docId), docType}, std::move(id), elementType};
    return call;
  }

  // Bit flags, joined with | in a row and tested one by one in checkRows, so each value must stay
  // a separate power of two. Login, for example, has WithBody | NoToken = 3: the body is expected
  // in params and the token is expected to be left out.
  enum Sends
  {
    // What the call carries beside the row's locators and query.
    TokenOnly = 0,
    // The call's params must equal kBody.
    WithBody = 1,
    // The call must carry no token even though checkRows does send one, as for server-info and
    // login.
    NoToken = 2,
    // The call must have its subscribe flag set although checkRows never asks for it in the query,
    // as for the audit log's CSV export.
    Subscribes = 4,
    // The call's params must be the note from m_note rather than kBody, which is the case when the
    // handler's parser reports a multipart body.
    Multipart = 8,
  };

  // One route and the call it must make. Method and path are borrowed pointers, so whatever they
  // point to has to live until checkRows returns; string literals do, and generated paths need
  // storage of their own.
  struct Row
  {
    const char* method;
    // Without a query: checkRows adds "?q=1" itself, so a "?" written here would end up doubled.
    const char* path;
    // Holds only the operation, locators and query. checkRows fills in the token, params and
    // subscribe flag from `sends`, on a copy.
    ApiCall expected;
    int sends = TokenOnly;
  };

  // A multipart body with a note, so that an upload route parses without a
  // file.
  struct NoteBody
  {
    // Writes the body into an anonymous memory file, since the multipart parser is handed a
    // descriptor here and not a string. The delimiter has to match the "boundary=b" that callOf
    // puts into Content-Type: boundary b gives "--b" before the part and "--b--" at the end.
    NoteBody()
    {
      fd = ::memfd_create("note-upload", MFD_CLOEXEC);
      const std::string text = "--b\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n" + note + "\r\n--b--\r\n";
      size = text.size();
      // Covers a failed memfd_create as well: fd is then -1, the write returns -1, and the
      // comparison, made in signed numbers, does not match the text's size. Throwing stops the
      // test before a route is tried with a broken body.
      if (::write(fd, text.data(), text.size()) != ssize_t(text.size()))
        throw std::runtime_error("NoteBody: write failed");
    }
    ~NoteBody() { ::close(fd); }
    // Initialised before the constructor's body runs, which is why that body can already use it.
    // The upload type "note" is what lets the part pass without a data part; the same JSON with
    // type "image" is refused for its empty data part.
    const std::string note = "{\"upload_type\":\"note\"}";
    int fd = -1;
    size_t size = 0;
  };

  // Runs requests through a real Mux without a server or socket. Tests go through callOf, which
  // routes, parses and returns the resulting call; checkRows compares such calls with tables, and
  // expectRefused compares the error instead. Google Test builds a new fixture for each test, so
  // the mux and the note file are never shared, but the recorded debug lines and the current
  // settings outlive a test.
  class RouteTest : public ::testing::Test
  {
  protected:
    std::expected<std::unique_ptr<Handler>, Error> route(restapi_frontend::Request& request)
    {
      return m_mux.route(request);
    }

    // Routes and parses the request; the call it makes, or the error that
    // answers it.
    std::expected<ApiCall, Error> callOf(restapi_frontend::Request request)
    {
      // A refusal at this point comes from the route table or the token rule, before any body is
      // looked at. The request is this function's own copy, so the changes made to it below do not
      // reach the caller.
      auto handler = m_mux.route(request);
      if (!handler)
        return std::unexpected(handler.error());
      // A handler may have no parser; its call is then taken as routing left it.
      if (HttpRequestParser* parser = (*handler)->parser())
      {
        // Which kind of body to send is known only once a handler has been chosen, so the upload
        // body is attached here and not when the request is built. Other kinds keep the text body
        // the request came with.
        if (parser->bodyKind() == BodyKind::Multipart)
        {
          request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=b");
          // The parser gets the descriptor and the size, not ownership: m_note closes the file
          // when the fixture goes away.
          request.bodyFd = m_note.fd;
          request.bodySize = m_note.size;
        }
        // A parse error is returned in the same form as a routing refusal, so expectRefused checks
        // status and text without telling which of the two steps refused.
        if (auto error = parser->parseHttpRequest(request))
          return std::unexpected(*error);
      }
      // Has to follow the parse. An upload's body is attached only after routing, so the call can
      // hold its JSON only once the parser has run.
      return (*handler)->apiCall();
    }

    // The headers argument replaces the default and does not add to it: a test that passes only a
    // Cookie sends no Private-Token, and an empty list sends a request with no token at all. The
    // target may carry a query.
    std::expected<ApiCall, Error> callOf(std::string method, std::string_view target,
                                         std::vector<std::pair<std::string, std::string>> headers = {
                                           {"Private-Token", kToken}})
    {
      auto request = routes_test_support::makeRequest(std::move(method), target, std::move(headers));
      request.body = kBody;
      return callOf(std::move(request));
    }

    // Sends each row with the same token, query and text body, then compares the whole call. Take
    // GET /api/v1/canvases: the request is "/api/v1/canvases?q=1", the expected query
    // "q=1&action=info", the expected token "tok", and the expected params empty because the row
    // has no WithBody.
    void checkRows(const std::vector<Row>& rows)
    {
      for (const Row& row : rows)
      {
        ApiCall expected = row.expected;
        // The flag is a negative one: a token is expected by default, so a row that forgets
        // NoToken for a public route fails instead of passing unnoticed.
        if (!(row.sends & NoToken))
          expected.authToken = kToken;
        if (row.sends & WithBody)
          expected.params = kBody;
        // Comes after the WithBody step and overwrites its value, so a row with both flags would
        // expect the note.
        if (row.sends & Multipart)
          expected.params = m_note.note;
        if (row.sends & Subscribes)
          expected.subscribe = true;
        const auto call = callOf(row.method, std::string(row.path) + "?" + kQuery);
        if (!call)
        {
          // Records the failure and goes on, so that one broken route does not hide the rows after
          // it. Skipping the rest of the step is needed too: there is no call to describe.
          ADD_FAILURE() << row.method << " " << row.path << ": " << call.error().body;
          continue;
        }
        EXPECT_EQ(describe(*call), describe(expected)) << row.method << " " << row.path;
      }
    }

    // The error of a request that must be refused.
    void expectRefused(const char* method, std::string_view target, int status, std::string_view text,
                       std::vector<std::pair<std::string, std::string>> headers = {{"Private-Token", kToken}})
    {
      const auto call = callOf(method, target, std::move(headers));
      // ASSERT leaves only this method, so a loop over cases in the calling test goes on with the
      // next one. It also keeps error() from being read on a result that holds a call.
      ASSERT_FALSE(call) << method << " " << target << " was routed: " << describe(*call);
      EXPECT_EQ(call.error().httpStatus(), status) << method << " " << target;
      // The rows hold plain text, quotes included; formatAndEscape turns it into the form the
      // answer's body has, so a case never has to spell out the escaping.
      EXPECT_EQ(call.error().body, formatAndEscape(text)) << method << " " << target;
    }

    // Must stay declared before m_mux, which is built from it: members are initialised in
    // declaration order and destroyed in reverse, so the logger exists for the mux's whole life.
    interop::ClientLogger m_logger{&kLogTable};
    Mux m_mux{m_logger};
    // Shared by the upload rows of one test; its descriptor is handed to the parser again for each
    // of them.
    NoteBody m_note;
  };

  // The rows show the ways a GET treats the client's "q=1": kept as it is, followed by an action
  // (canvases), replaced by an action (permissions, color-presets), preceded by the annotation's
  // parent, or dropped (server-info). Where the path names no document, as for server-config, the
  // audit log and canvas-folders, the expected document id is empty.
  TEST_F(RouteTest, GetRoutesMakeTheirCalls)
  {
    // A few rows are easy to misread. users/password/validate-reset-token has the shape of user id
    // plus action, yet it is matched by its fixed words and makes a CreateDocument call, although
    // it is a GET. A canvas background has no id in its path, so the handler supplies the fixed
    // element id "background". An annotation is an element of the canvas itself; the widget it
    // sits on appears only in the query.
    checkRows({
      {"GET", "/api/v1/server-info", base(Op::GetServerInfo, ""), NoToken},
      {"GET", "/api/v1/server-config", L(Op::GetElementList, "", GCI_SERVER_CONFIG, GCI_SERVER_CONFIG_SETTING, kQuery)},
      {"GET", "/api/v1/users", T(Op::GetDocumentList, GCI_USER, kQuery)},
      {"GET", "/api/v1/users/u1", D(Op::GetDocument, "u1", GCI_USER, kQuery)},
      {"GET", "/api/v1/users/u1/access-tokens", L(Op::GetElementList, "u1", GCI_API_TOKENS, GCI_API_TOKEN, kQuery)},
      {"GET", "/api/v1/users/u1/access-tokens/t1",
       E(Op::GetElement, "u1", GCI_API_TOKENS, "t1", GCI_API_TOKEN, kQuery)},
      {"GET", "/api/v1/users/password/validate-reset-token",
       T(Op::CreateDocument, GCI_USER, "q=1&action=validate_reset_token")},
      {"GET", "/api/v1/groups", T(Op::GetDocumentList, GCI_GROUP, kQuery)},
      {"GET", "/api/v1/groups/g1", D(Op::GetDocument, "g1", GCI_GROUP, kQuery)},
      {"GET", "/api/v1/groups/g1/members", L(Op::GetElementList, "g1", GCI_GROUP, GCI_GROUP_MEMBER, kQuery)},
      {"GET", "/api/v1/clients", T(Op::GetDocumentList, GCI_CLIENT, kQuery)},
      {"GET", "/api/v1/clients/k1", D(Op::GetDocument, "k1", GCI_CLIENT, kQuery)},
      {"GET", "/api/v1/clients/k1/workspaces", L(Op::GetElementList, "k1", GCI_CLIENT, GCI_WORKSPACE, kQuery)},
      {"GET", "/api/v1/clients/k1/workspaces/w1", E(Op::GetElement, "k1", GCI_CLIENT, "w1", GCI_WORKSPACE, kQuery)},
      {"GET", "/api/v1/clients/k1/video-outputs", L(Op::GetElementList, "k1", GCI_CLIENT, GCI_VIDEO_OUTPUT, kQuery)},
      {"GET", "/api/v1/clients/k1/video-outputs/o1",
       E(Op::GetElement, "k1", GCI_CLIENT, "o1", GCI_VIDEO_OUTPUT, kQuery)},
      {"GET", "/api/v1/clients/k1/video-inputs", L(Op::GetElementList, "k1", GCI_CLIENT, GCI_VIDEO_INPUT, kQuery)},
      {"GET", "/api/v1/clients/k1/video-inputs/i1", E(Op::GetElement, "k1", GCI_CLIENT, "i1", GCI_VIDEO_INPUT, kQuery)},
      {"GET", "/api/v1/canvases", T(Op::GetDocumentList, GCI_CANVAS, "q=1&action=info")},
      {"GET", "/api/v1/canvases/c1", D(Op::GetDocument, "c1", GCI_CANVAS, "q=1&action=info")},
      {"GET", "/api/v1/canvases/c1/preview", D(Op::GetDocument, "c1", GCI_CANVAS, "q=1&action=preview")},
      {"GET", "/api/v1/canvases/c1/permissions",
       D(Op::GetDocument, "c1", GCI_CANVAS_PERMISSIONS, "action=permissions")},
      {"GET", "/api/v1/canvases/c1/color-presets", D(Op::GetDocument, "c1", GCI_CANVAS, "action=color-presets")},
      {"GET", "/api/v1/canvases/c1/notes", L(Op::GetElementList, "c1", GCI_CANVAS, GCI_NOTE_WIDGET, kQuery)},
      {"GET", "/api/v1/canvases/c1/images", L(Op::GetElementList, "c1", GCI_CANVAS, GCI_IMAGE_WIDGET, kQuery)},
      {"GET", "/api/v1/canvases/c1/videos", L(Op::GetElementList, "c1", GCI_CANVAS, GCI_VIDEO_WIDGET, kQuery)},
      {"GET", "/api/v1/canvases/c1/pdfs", L(Op::GetElementList, "c1", GCI_CANVAS, GCI_PDF_WIDGET, kQuery)},
      {"GET", "/api/v1/canvases/c1/browsers", L(Op::GetElementList, "c1", GCI_CANVAS, GCI_BROWSER_WIDGET, kQuery)},
      {"GET", "/api/v1/canvases/c1/anchors", L(Op::GetElementList, "c1", GCI_CANVAS, GCI_ANCHOR_WIDGET, kQuery)},
      {"GET", "/api/v1/canvases/c1/video-inputs",
       L(Op::GetElementList, "c1", GCI_CANVAS, GCI_VIDEO_INPUT_WIDGET, kQuery)},
      {"GET", "/api/v1/canvases/c1/ip-videos", L(Op::GetElementList, "c1", GCI_CANVAS, GCI_IP_VIDEO_WIDGET, kQuery)},
      {"GET", "/api/v1/canvases/c1/rdp-connections", L(Op::GetElementList, "c1", GCI_CANVAS, GCI_RDP_WIDGET, kQuery)},
      {"GET", "/api/v1/canvases/c1/tables", L(Op::GetElementList, "c1", GCI_CANVAS, GCI_TABLE_WIDGET, kQuery)},
      {"GET", "/api/v1/canvases/c1/widgets", L(Op::GetElementList, "c1", GCI_CANVAS, GCI_ANY_WIDGET, kQuery)},
      {"GET", "/api/v1/canvases/c1/connectors", L(Op::GetElementList, "c1", GCI_CANVAS, GCI_CONNECTOR, kQuery)},
      {"GET", "/api/v1/canvases/c1/uploads-folder", L(Op::GetElementList, "c1", GCI_CANVAS, GCI_UPLOAD, kQuery)},
      {"GET", "/api/v1/canvases/c1/background",
       E(Op::GetElement, "c1", GCI_CANVAS, "background", GCI_CANVAS_BACKGROUND, kQuery)},
      {"GET", "/api/v1/canvases/c1/notes/w1", E(Op::GetElement, "c1", GCI_CANVAS, "w1", GCI_NOTE_WIDGET, kQuery)},
      {"GET", "/api/v1/canvases/c1/tables/w1", E(Op::GetElement, "c1", GCI_CANVAS, "w1", GCI_TABLE_WIDGET, kQuery)},
      {"GET", "/api/v1/canvases/c1/rdp-connections/w1",
       E(Op::GetElement, "c1", GCI_CANVAS, "w1", GCI_RDP_WIDGET, kQuery)},
      {"GET", "/api/v1/canvases/c1/widgets/w1", E(Op::GetElement, "c1", GCI_CANVAS, "w1", GCI_ANY_WIDGET, kQuery)},
      {"GET", "/api/v1/canvases/c1/connectors/w1", E(Op::GetElement, "c1", GCI_CANVAS, "w1", GCI_CONNECTOR, kQuery)},
      {"GET", "/api/v1/canvases/c1/images/w1/download",
       E(Op::GetAsset, "c1", GCI_CANVAS, "w1", GCI_IMAGE_WIDGET, kQuery)},
      {"GET", "/api/v1/canvases/c1/videos/w1/download",
       E(Op::GetAsset, "c1", GCI_CANVAS, "w1", GCI_VIDEO_WIDGET, kQuery)},
      {"GET", "/api/v1/canvases/c1/pdfs/w1/download", E(Op::GetAsset, "c1", GCI_CANVAS, "w1", GCI_PDF_WIDGET, kQuery)},
      {"GET", "/api/v1/canvases/c1/tables/t1/cells", L(Op::GetElementList, "c1", GCI_CANVAS, GCI_TABLE_CELL, kQuery)},
      {"GET", "/api/v1/canvases/c1/shared-canvas/annotations",
       L(Op::GetElementList, "c1", GCI_CANVAS, GCI_ANNOTATION,
         "parent_id=&parent_is_shared_canvas=true&parent_type=shared-canvas&q=1")},
      {"GET", "/api/v1/canvases/c1/shared-canvas/annotations/a1",
       E(Op::GetElement, "c1", GCI_CANVAS, "a1", GCI_ANNOTATION,
         "parent_id=&parent_is_shared_canvas=true&parent_type=shared-canvas&q=1")},
      {"GET", "/api/v1/canvases/c1/pdfs/w1/annotations",
       L(Op::GetElementList, "c1", GCI_CANVAS, GCI_ANNOTATION, "parent_id=w1&parent_type=pdfs&q=1")},
      {"GET", "/api/v1/canvases/c1/ip-videos/w1/annotations/a1",
       E(Op::GetElement, "c1", GCI_CANVAS, "a1", GCI_ANNOTATION, "parent_id=w1&parent_type=ip-videos&q=1")},
      {"GET", "/api/v1/audit-log", L(Op::GetElementList, "", GCI_AUDIT_LOG, GCI_AUDIT_LOG_EVENT, kQuery)},
      {"GET", "/api/v1/audit-log/export-csv", L(Op::GetElementList, "", GCI_AUDIT_LOG, GCI_AUDIT_LOG_EVENT, kQuery),
       Subscribes},
      {"GET", "/api/v1/canvas-folders", L(Op::GetElementList, "", GCI_SERVER_INDEX, GCI_SERVER_INDEX_FOLDER, kQuery)},
      {"GET", "/api/v1/canvas-folders/f1",
       E(Op::GetElement, "", GCI_SERVER_INDEX, "f1", GCI_SERVER_INDEX_FOLDER, kQuery)},
      {"GET", "/api/v1/canvas-folders/f1/permissions",
       E(Op::GetElement, "", GCI_SERVER_INDEX_PERMISSIONS, "f1", GCI_SERVER_INDEX_FOLDER, "action=permissions")},
    });

    // The builders above do not fill the hash or the level, so these calls are put together by
    // hand. Their query is empty although "?q=1" is sent: the mipmap and asset handlers do not
    // forward it.
    ApiCall asset = base(Op::GetAssetByHash, "");
    asset.publicHashHex = "h1";
    ApiCall info = base(Op::GetMipmapInfo, "");
    info.publicHashHex = "h1";
    ApiCall level = base(Op::GetMipmapLevel, "");
    level.publicHashHex = "h1";
    // Taken from the last path segment, "3". The info route has no such segment, so its expected
    // level stays at the default.
    level.level = 3;
    checkRows({{"GET", "/api/v1/assets/h1", asset},
               {"GET", "/api/v1/mipmaps/h1", info},
               {"GET", "/api/v1/mipmaps/h1/3", level}});
  }

  // A POST is not always a creation. Actions on something that exists (block, copy, move,
  // open-canvas) become SetDocument or SetElement, and their "action=..." replaces the client's
  // query. Most plain creations forward "q=1"; those on users carry an action instead, because
  // several user operations share one CreateDocument call and only the action tells them apart.
  TEST_F(RouteTest, PostRoutesMakeTheirCalls)
  {
    // No document or type is expected, and the row has no NoToken: unlike login, logout must pass
    // the token on.
    ApiCall logout = base(Op::Logout, "");
    // Rows without WithBody, such as save, restore and reload-certs, still get kBody in the
    // request, so they prove that these handlers ignore a body. Routes marked Multipart need the
    // other parser; with WithBody the row would expect the JSON text and fail.
    checkRows({
      {"POST", "/api/v1/users", T(Op::CreateDocument, GCI_USER, "action=create_user"), WithBody},
      {"POST", "/api/v1/users/login", base(Op::Login, ""), WithBody | NoToken},
      {"POST", "/api/v1/users/logout", logout, WithBody},
      {"POST", "/api/v1/users/register", T(Op::CreateDocument, GCI_USER, "action=register_user"), WithBody},
      {"POST", "/api/v1/users/confirm-email", T(Op::CreateDocument, GCI_USER, "action=confirm_email"), WithBody},
      {"POST", "/api/v1/users/password/create-reset-token",
       T(Op::CreateDocument, GCI_USER, "action=create_reset_token"), WithBody},
      {"POST", "/api/v1/users/password/reset", T(Op::CreateDocument, GCI_USER, "action=reset_user_password"), WithBody},
      {"POST", "/api/v1/users/u1/block", D(Op::SetDocument, "u1", GCI_USER, "action=block"), WithBody},
      {"POST", "/api/v1/users/u1/unblock", D(Op::SetDocument, "u1", GCI_USER, "action=unblock"), WithBody},
      {"POST", "/api/v1/users/u1/approve", D(Op::SetDocument, "u1", GCI_USER, "action=approve"), WithBody},
      {"POST", "/api/v1/users/u1/password", D(Op::SetDocument, "u1", GCI_USER, "action=setpassword"), WithBody},
      {"POST", "/api/v1/users/u1/change-email", D(Op::SetDocument, "u1", GCI_USER, "action=change_email"), WithBody},
      {"POST", "/api/v1/users/u1/reset-password", D(Op::SetDocument, "u1", GCI_USER, "action=force_password_reset"),
       WithBody},
      {"POST", "/api/v1/users/u1/access-tokens", L(Op::CreateElement, "u1", GCI_API_TOKENS, GCI_API_TOKEN, kQuery),
       WithBody},
      {"POST", "/api/v1/groups", T(Op::CreateDocument, GCI_GROUP, kQuery), WithBody},
      {"POST", "/api/v1/groups/g1/members", L(Op::CreateElement, "g1", GCI_GROUP, GCI_GROUP_MEMBER, kQuery), WithBody},
      {"POST", "/api/v1/clients/k1/workspaces/w1/open-canvas",
       E(Op::SetElement, "k1", GCI_CLIENT, "w1", GCI_WORKSPACE, "action=open_canvas"), WithBody},
      {"POST", "/api/v1/canvases", T(Op::CreateDocument, GCI_CANVAS, kQuery), WithBody},
      {"POST", "/api/v1/canvases/c1/copy", D(Op::SetDocument, "c1", GCI_CANVAS, "action=copy"), WithBody},
      {"POST", "/api/v1/canvases/c1/move", D(Op::SetDocument, "c1", GCI_CANVAS, "action=move"), WithBody},
      {"POST", "/api/v1/canvases/c1/save", D(Op::SetDocument, "c1", GCI_CANVAS, "action=savedemo")},
      {"POST", "/api/v1/canvases/c1/restore", D(Op::SetDocument, "c1", GCI_CANVAS, "action=restoredemo")},
      {"POST", "/api/v1/canvases/c1/permissions",
       D(Op::SetDocument, "c1", GCI_CANVAS_PERMISSIONS, "action=permissions"), WithBody},
      {"POST", "/api/v1/canvases/c1/notes", L(Op::CreateElement, "c1", GCI_CANVAS, GCI_NOTE_WIDGET, kQuery), WithBody},
      {"POST", "/api/v1/canvases/c1/browsers", L(Op::CreateElement, "c1", GCI_CANVAS, GCI_BROWSER_WIDGET, kQuery),
       WithBody},
      {"POST", "/api/v1/canvases/c1/anchors", L(Op::CreateElement, "c1", GCI_CANVAS, GCI_ANCHOR_WIDGET, kQuery),
       WithBody},
      {"POST", "/api/v1/canvases/c1/video-inputs",
       L(Op::CreateElement, "c1", GCI_CANVAS, GCI_VIDEO_INPUT_WIDGET, kQuery), WithBody},
      {"POST", "/api/v1/canvases/c1/ip-videos", L(Op::CreateElement, "c1", GCI_CANVAS, GCI_IP_VIDEO_WIDGET, kQuery),
       WithBody},
      {"POST", "/api/v1/canvases/c1/rdp-connections", L(Op::CreateElement, "c1", GCI_CANVAS, GCI_RDP_WIDGET, kQuery),
       WithBody},
      {"POST", "/api/v1/canvases/c1/tables", L(Op::CreateElement, "c1", GCI_CANVAS, GCI_TABLE_WIDGET, kQuery),
       WithBody},
      {"POST", "/api/v1/canvases/c1/connectors", L(Op::CreateElement, "c1", GCI_CANVAS, GCI_CONNECTOR, kQuery),
       WithBody},
      {"POST", "/api/v1/canvases/c1/images", L(Op::CreateElement, "c1", GCI_CANVAS, GCI_IMAGE_WIDGET, kQuery),
       Multipart},
      {"POST", "/api/v1/canvases/c1/videos", L(Op::CreateElement, "c1", GCI_CANVAS, GCI_VIDEO_WIDGET, kQuery),
       Multipart},
      {"POST", "/api/v1/canvases/c1/pdfs", L(Op::CreateElement, "c1", GCI_CANVAS, GCI_PDF_WIDGET, kQuery), Multipart},
      {"POST", "/api/v1/canvases/c1/background", L(Op::CreateElement, "c1", GCI_CANVAS, GCI_CANVAS_BACKGROUND, kQuery),
       Multipart},
      {"POST", "/api/v1/canvases/c1/uploads-folder", L(Op::CreateElement, "c1", GCI_CANVAS, GCI_UPLOAD, kQuery),
       Multipart},
      {"POST", "/api/v1/canvases/c1/widgets/clone", L(Op::CreateElement, "c1", GCI_CANVAS, GCI_ANY_WIDGET, kQuery),
       WithBody},
      {"POST", "/api/v1/canvases/c1/shared-canvas/annotations",
       L(Op::CreateElement, "c1", GCI_CANVAS, GCI_ANNOTATION,
         "parent_id=&parent_is_shared_canvas=true&parent_type=shared-canvas&q=1"),
       WithBody},
      {"POST", "/api/v1/canvases/c1/videos/w1/annotations",
       L(Op::CreateElement, "c1", GCI_CANVAS, GCI_ANNOTATION, "parent_id=w1&parent_type=videos&q=1"), WithBody},
      {"POST", "/api/v1/server-config/reload-certs",
       E(Op::SetElement, "", GCI_SERVER_CONFIG, "", GCI_SERVER_CONFIG_SETTING, "action=update_tls_config")},
      {"POST", "/api/v1/server-config/send-test-email",
       E(Op::SetElement, "", GCI_SERVER_CONFIG, "", GCI_SERVER_CONFIG_SETTING, "action=send_test_email")},
      {"POST", "/api/v1/canvas-folders", L(Op::CreateElement, "", GCI_SERVER_INDEX, GCI_SERVER_INDEX_FOLDER, kQuery),
       WithBody},
      {"POST", "/api/v1/canvas-folders/f1/copy",
       E(Op::SetElement, "", GCI_SERVER_INDEX, "f1", GCI_SERVER_INDEX_FOLDER, "action=copy"), WithBody},
      {"POST", "/api/v1/canvas-folders/f1/move",
       E(Op::SetElement, "", GCI_SERVER_INDEX, "f1", GCI_SERVER_INDEX_FOLDER, "action=move"), WithBody},
      {"POST", "/api/v1/canvas-folders/f1/permissions",
       E(Op::SetElement, "", GCI_SERVER_INDEX_PERMISSIONS, "f1", GCI_SERVER_INDEX_FOLDER, "action=permissions"),
       WithBody},
    });
  }

  // Copying and moving a canvas folder is accepted as PATCH as well as POST, with the same
  // expected call, so a change to one has to be made to both. The server-config row uses E with
  // both ids empty: the settings are addressed by type alone.
  TEST_F(RouteTest, PatchRoutesMakeTheirCalls)
  {
    checkRows({
      {"PATCH", "/api/v1/users/u1", D(Op::SetDocument, "u1", GCI_USER, "action=setinfo"), WithBody},
      {"PATCH", "/api/v1/users/u1/access-tokens/t1",
       E(Op::SetElement, "u1", GCI_API_TOKENS, "t1", GCI_API_TOKEN, kQuery), WithBody},
      {"PATCH", "/api/v1/groups/g1", D(Op::SetDocument, "g1", GCI_GROUP, kQuery), WithBody},
      {"PATCH", "/api/v1/clients/k1/workspaces/w1",
       E(Op::SetElement, "k1", GCI_CLIENT, "w1", GCI_WORKSPACE, "action=set_workspace"), WithBody},
      {"PATCH", "/api/v1/clients/k1/video-outputs/o1",
       E(Op::SetElement, "k1", GCI_CLIENT, "o1", GCI_VIDEO_OUTPUT, kQuery), WithBody},
      {"PATCH", "/api/v1/canvases/c1", D(Op::SetDocument, "c1", GCI_CANVAS, "action=rename"), WithBody},
      {"PATCH", "/api/v1/canvases/c1/background",
       E(Op::SetElement, "c1", GCI_CANVAS, "background", GCI_CANVAS_BACKGROUND, kQuery), WithBody},
      {"PATCH", "/api/v1/canvases/c1/color-presets", D(Op::SetDocument, "c1", GCI_CANVAS, "action=color-presets"),
       WithBody},
      {"PATCH", "/api/v1/canvases/c1/notes/w1", E(Op::SetElement, "c1", GCI_CANVAS, "w1", GCI_NOTE_WIDGET, kQuery),
       WithBody},
      {"PATCH", "/api/v1/canvases/c1/images/w1", E(Op::SetElement, "c1", GCI_CANVAS, "w1", GCI_IMAGE_WIDGET, kQuery),
       WithBody},
      {"PATCH", "/api/v1/canvases/c1/tables/w1", E(Op::SetElement, "c1", GCI_CANVAS, "w1", GCI_TABLE_WIDGET, kQuery),
       WithBody},
      {"PATCH", "/api/v1/canvases/c1/connectors/w1", E(Op::SetElement, "c1", GCI_CANVAS, "w1", GCI_CONNECTOR, kQuery),
       WithBody},
      {"PATCH", "/api/v1/canvases/c1/shared-canvas/annotations/a1",
       E(Op::SetElement, "c1", GCI_CANVAS, "a1", GCI_ANNOTATION,
         "parent_id=&parent_is_shared_canvas=true&parent_type=shared-canvas&q=1"),
       WithBody},
      {"PATCH", "/api/v1/canvases/c1/anchors/w1/annotations/a1",
       E(Op::SetElement, "c1", GCI_CANVAS, "a1", GCI_ANNOTATION, "parent_id=w1&parent_type=anchors&q=1"), WithBody},
      {"PATCH", "/api/v1/server-config",
       E(Op::SetElement, "", GCI_SERVER_CONFIG, "", GCI_SERVER_CONFIG_SETTING, "action=update_server_settings"),
       WithBody},
      {"PATCH", "/api/v1/canvas-folders/f1",
       E(Op::SetElement, "", GCI_SERVER_INDEX, "f1", GCI_SERVER_INDEX_FOLDER, "action=rename"), WithBody},
      {"PATCH", "/api/v1/canvas-folders/f1/copy",
       E(Op::SetElement, "", GCI_SERVER_INDEX, "f1", GCI_SERVER_INDEX_FOLDER, "action=copy"), WithBody},
      {"PATCH", "/api/v1/canvas-folders/f1/move",
       E(Op::SetElement, "", GCI_SERVER_INDEX, "f1", GCI_SERVER_INDEX_FOLDER, "action=move"), WithBody},
    });
  }

  // No row has WithBody, so the body that callOf sends must be ignored for deletions. The two
  // canvas-folders rows both delete on element "f1" and differ only in the query: empty for the
  // folder itself, "action=children" for its contents, so losing that action would turn one
  // request into the other.
  TEST_F(RouteTest, DeleteRoutesMakeTheirCalls)
  {
    checkRows({
      {"DELETE", "/api/v1/users/u1", D(Op::DeleteDocument, "u1", GCI_USER, kQuery)},
      {"DELETE", "/api/v1/users/u1/access-tokens/t1",
       E(Op::DeleteElement, "u1", GCI_API_TOKENS, "t1", GCI_API_TOKEN, kQuery)},
      {"DELETE", "/api/v1/groups/g1", D(Op::DeleteDocument, "g1", GCI_GROUP, kQuery)},
      {"DELETE", "/api/v1/groups/g1/members/u1", E(Op::DeleteElement, "g1", GCI_GROUP, "u1", GCI_GROUP_MEMBER, kQuery)},
      {"DELETE", "/api/v1/canvases/c1", D(Op::DeleteDocument, "c1", GCI_CANVAS, kQuery)},
      {"DELETE", "/api/v1/canvases/c1/videos/w1",
       E(Op::DeleteElement, "c1", GCI_CANVAS, "w1", GCI_VIDEO_WIDGET, kQuery)},
      {"DELETE", "/api/v1/canvases/c1/browsers/w1",
       E(Op::DeleteElement, "c1", GCI_CANVAS, "w1", GCI_BROWSER_WIDGET, kQuery)},
      {"DELETE", "/api/v1/canvases/c1/connectors/w1",
       E(Op::DeleteElement, "c1", GCI_CANVAS, "w1", GCI_CONNECTOR, kQuery)},
      {"DELETE", "/api/v1/canvases/c1/shared-canvas/annotations/a1",
       E(Op::DeleteElement, "c1", GCI_CANVAS, "a1", GCI_ANNOTATION,
         "parent_id=&parent_is_shared_canvas=true&parent_type=shared-canvas&q=1")},
      {"DELETE", "/api/v1/canvases/c1/rdp-connections/w1/annotations/a1",
       E(Op::DeleteElement, "c1", GCI_CANVAS, "a1", GCI_ANNOTATION, "parent_id=w1&parent_type=rdp-connections&q=1")},
      {"DELETE", "/api/v1/canvas-folders/f1",
       E(Op::DeleteElement, "", GCI_SERVER_INDEX, "f1", GCI_SERVER_INDEX_FOLDER, "")},
      {"DELETE", "/api/v1/canvas-folders/f1/children",
       E(Op::DeleteElement, "", GCI_SERVER_INDEX, "f1", GCI_SERVER_INDEX_FOLDER, "action=children")},
    });
  }

  // Generates ten routes for each of the ten widget kinds, 100 rows in all: five on the widget and
  // its list, five on its annotations. The hand-written tables above hold only a sample of these,
  // so a kind missing from one method's table shows up here.
  TEST_F(RouteTest, EveryWidgetKindRoutesItsItems)
  {
    // The word serves as path segment and as parent_type, the number only as element type. The
    // same word can mean another type elsewhere: under clients, "video-inputs" is GCI_VIDEO_INPUT
    // and not the widget type. Widgets, connectors, background and uploads-folder are not listed
    // because they refuse annotations.
    const std::vector<std::pair<std::string, int>> kinds = {{"notes", GCI_NOTE_WIDGET},
                                                            {"images", GCI_IMAGE_WIDGET},
                                                            {"videos", GCI_VIDEO_WIDGET},
                                                            {"pdfs", GCI_PDF_WIDGET},
                                                            {"browsers", GCI_BROWSER_WIDGET},
                                                            {"anchors", GCI_ANCHOR_WIDGET},
                                                            {"video-inputs", GCI_VIDEO_INPUT_WIDGET},
                                                            {"ip-videos", GCI_IP_VIDEO_WIDGET},
                                                            {"rdp-connections", GCI_RDP_WIDGET},
                                                            {"tables", GCI_TABLE_WIDGET}};
    // Rows point into `paths`: its storage must not move.
    std::vector<std::string> paths;
    // Four paths are added per kind, so 40 strings fit without a reallocation. If a kind gets
    // another path, this factor has to grow with it, or the pointers already stored in rows may
    // dangle.
    paths.reserve(4 * kinds.size());
    std::vector<Row> rows;
    for (const auto& [word, type] : kinds)
    {
      // These three kinds are created from an upload, so their POST row expects the note of the
      // multipart body; the other seven take the JSON body.
      const bool upload = word == "images" || word == "videos" || word == "pdfs";
      // Hides the builder function base() inside this loop. The rows here use only L and E, which
      // still reach the function from their own scope.
      const std::string base = "/api/v1/canvases/c1/" + word;
      // The query expected on each annotation route: for "notes" it is
      // "parent_id=w1&parent_type=notes&q=1", with the client's own query last.
      const std::string parent = "parent_id=w1&parent_type=" + word + "&q=1";
      // The order matters, because the next lines find the four paths by their distance from the
      // end: list, one widget, its annotations, one annotation.
      paths.insert(paths.end(), {base, base + "/w1", base + "/w1/annotations", base + "/w1/annotations/a1"});
      // With the four new paths in place, size() - 4 is the first of them: index 0 for the first
      // kind, index 4 for the second.
      const char* list = paths[paths.size() - 4].c_str();
      const char* one = paths[paths.size() - 3].c_str();
      const char* annotations = paths[paths.size() - 2].c_str();
      const char* annotation = paths[paths.size() - 1].c_str();
      rows.push_back({"GET", list, L(Op::GetElementList, "c1", GCI_CANVAS, type, kQuery)});
      rows.push_back({"GET", one, E(Op::GetElement, "c1", GCI_CANVAS, "w1", type, kQuery)});
      rows.push_back(
        {"POST", list, L(Op::CreateElement, "c1", GCI_CANVAS, type, kQuery), upload ? Multipart : WithBody});
      rows.push_back({"PATCH", one, E(Op::SetElement, "c1", GCI_CANVAS, "w1", type, kQuery), WithBody});
      rows.push_back({"DELETE", one, E(Op::DeleteElement, "c1", GCI_CANVAS, "w1", type, kQuery)});
      // The widget's own type does not occur in the annotation rows. The handler names the canvas
      // as document and GCI_ANNOTATION as element type, and tells the parent through the query
      // alone.
      rows.push_back({"GET", annotations, L(Op::GetElementList, "c1", GCI_CANVAS, GCI_ANNOTATION, parent)});
      rows.push_back({"POST", annotations, L(Op::CreateElement, "c1", GCI_CANVAS, GCI_ANNOTATION, parent), WithBody});
      rows.push_back({"GET", annotation, E(Op::GetElement, "c1", GCI_CANVAS, "a1", GCI_ANNOTATION, parent)});
      rows.push_back(
        {"PATCH", annotation, E(Op::SetElement, "c1", GCI_CANVAS, "a1", GCI_ANNOTATION, parent), WithBody});
      rows.push_back({"DELETE", annotation, E(Op::DeleteElement, "c1", GCI_CANVAS, "a1", GCI_ANNOTATION, parent)});
    }
    // Runs while `paths` is still alive, which the borrowed pointers in the rows require.
    checkRows(rows);
  }

  // Calls the merging function directly, for ids that would be awkward to send through a path.
  TEST(ParentContext, FormEncodesTheParent)
  {
    // An id must not be able to add parameters of its own, so its "&" and "=" are encoded: "/"
    // gives %2F, "&" gives %26, "=" gives %3D, the space gives "+", and the two UTF-8 bytes of "é"
    // give %C3%A9. With no client query, no "&" is left at the end.
    EXPECT_EQ(mergeParentContext("", "a/b&c=d é", "images", false),
              "parent_id=a%2Fb%26c%3Dd+%C3%A9&parent_type=images");
    // The characters - _ . ~ need no encoding. The client's query is appended as it came: "y", a
    // name without a value, does not become "y=".
    EXPECT_EQ(mergeParentContext("x=1&y", "w-1_.~", "notes", false), "parent_id=w-1_.~&parent_type=notes&x=1&y");
    // The flag adds parent_is_shared_canvas between the two other names. parent_id is written even
    // when it is empty.
    EXPECT_EQ(mergeParentContext("", "", "shared-canvas", true),
              "parent_id=&parent_is_shared_canvas=true&parent_type=shared-canvas");
  }

  TEST_F(RouteTest, LogoutSendsTheTokenTheTableRead)
  {
    // The cookie's token is the one the table read; the call carries it.
    const auto call = callOf("POST", "/api/v1/users/logout",
                             {{"Cookie", "TessarySession=eyJwYXNzcG9ydCI6eyJ1c2VyIjp7InRva2VuIjoiY2sifX19"}});
    ASSERT_TRUE(call) << call.error().body;
    EXPECT_EQ(call->operation, Op::Logout);
    // The request has no Private-Token header, since the Cookie replaces callOf's default headers;
    // the cookie is the only place this token can come from.
    EXPECT_EQ(call->authToken, "ck");
    EXPECT_EQ(call->params, kBody);
  }

  // First the path prefix, checked with a token so that no 401 gets in the way; then the same
  // router without a token; last, paths that behave differently once a token is there. Together
  // these fix the order of the checks, which decides the error a client sees.
  TEST_F(RouteTest, PathPrefixAndTokenRule)
  {
    // Unlike a Row, the target is sent exactly as written, with no query added, so that the empty
    // and one-character targets stay what they are.
    struct Case
    {
      const char* method;
      const char* target;
      int status;
      std::string text;
    };
    // A path without its leading slash counts as empty, like "" and "/". "/api/v1" has prefix and
    // version but nothing after them, which is a different error from a wrong version or a wrong
    // prefix.
    const std::vector<Case> cases = {
      {"GET", "", 400, "Empty path is not supported"},
      {"GET", "/", 400, "Empty path is not supported"},
      {"GET", "api/v1/users", 400, "Empty path is not supported"},
      {"GET", "/api/v1", 400, "URL is too short to be a valid request"},
      {"GET", "/api/v2/users", 400, "Unsupported API version v2"},
      {"GET", "/rest/v1/users", 400, "All requests should be prefixed with /api/"},
    };
    for (const Case& c : cases)
      expectRefused(c.method, c.target, c.status, c.text);

    // Without a token.
    const std::vector<std::pair<std::string, std::string>> none;
    const char* missing = "The request should be authenticated. Private-Token header is missing.";
    // Listing canvases needs a token, while reading the single canvas c1 without one is let
    // through in the loop below.
    expectRefused("GET", "/api/v1/canvases", 401, missing, none);
    expectRefused("POST", "/api/v1/canvases/c1/copy", 401, missing, none);
    // An unknown path answers 401 here and 400 further down, where a token is sent: the token is
    // checked before the router says that the address is wrong.
    expectRefused("GET", "/api/v1/canvases/c1/a/b/c/d/e", 401, missing, none);
    // The exact path /api/v1/server-info passes without a token, but with extra segments it no
    // longer counts as that exception.
    expectRefused("GET", "/api/v1/server-info/x/y", 401, missing, none);
    expectRefused("PATCH", "/api/v1/server-config/x", 401, missing, none);
    // For these routes the router itself does not insist on a token. The call is made with an
    // empty authToken, so whoever receives the call has to decide what an anonymous client may do.
    for (const auto& [method, target] :
         std::vector<std::pair<const char*, const char*>>{{"GET", "/api/v1/canvases/c1"},
                                                          {"DELETE", "/api/v1/canvases/c1"},
                                                          {"GET", "/api/v1/server-info"},
                                                          {"POST", "/api/v1/users/login"},
                                                          {"GET", "/api/v1/mipmaps/h/1"},
                                                          {"GET", "/api/v1/canvases/c1/notes/w1/annotations/a1"}})
    {
      const auto call = callOf(method, target, none);
      ASSERT_TRUE(call) << method << " " << target << ": " << call.error().body;
      EXPECT_EQ(call->authToken, "") << target;
    }

    // With a token, the long path is a near miss.
    expectRefused("GET", "/api/v1/canvases/c1/a/b/c/d/e", 400,
                  "Wrong url /api/v1/canvases/c1/a/b/c/d/e for GET method");
    // With a token, segments after server-info are ignored and the plain call is made. PATCH on
    // server-config behaves the same way, and the "x" leaves no trace in its query.
    const auto info = callOf("GET", "/api/v1/server-info/x/y");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->operation, Op::GetServerInfo);
    const auto config = callOf("PATCH", "/api/v1/server-config/x");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->query, "action=update_server_settings");
    // POST on server-config needs an action after it. Without one the whole address is reported as
    // wrong; with an unknown one the message names the action, as the near-miss table shows.
    expectRefused("POST", "/api/v1/server-config", 400, "Wrong url /api/v1/server-config for POST method");
  }

  // Two tokens are refused before anything else is judged. "/rest/v9/x" and "/" would have errors
  // of their own, and login and server-info need no token at all, yet each of them gets this same
  // answer.
  TEST_F(RouteTest, SeveralPrivateTokensEndEveryRequest)
  {
    // The two names differ in case, so the test also fixes that header names are matched without
    // regard to it; an exact comparison would see just one Private-Token.
    const std::vector<std::pair<std::string, std::string>> two = {{"Private-Token", "a"}, {"private-token", "b"}};
    for (const auto& [method, target] :
         std::vector<std::pair<const char*, const char*>>{{"GET", "/api/v1/canvases/c1"},
                                                          {"GET", "/api/v1/server-info"},
                                                          {"POST", "/api/v1/users/login"},
                                                          {"GET", "/rest/v9/x"},
                                                          {"DELETE", "/"}})
      expectRefused(method, target, 400, "The request has multiple Private-Token headers.", two);
  }

  // One slash at the end is forgiven, a second one is not: "users/" lists the users, while
  // "users//" still has an empty segment after "users", which is taken as a user id.
  TEST_F(RouteTest, TrailingSlash)
  {
    const auto users = callOf("GET", "/api/v1/users/");
    ASSERT_TRUE(users);
    EXPECT_EQ(users->operation, Op::GetDocumentList);
    const auto empty = callOf("GET", "/api/v1/users//");
    ASSERT_TRUE(empty) << empty.error().body;
    EXPECT_EQ(empty->operation, Op::GetDocument);
    // The id is empty but the call is for a single document, so it must not fall back to the list.
    EXPECT_EQ(empty->document, (interop::DocumentLocator{"", GCI_USER}));
  }

  // A path that almost matches a route gets a message naming the segment that did not fit, and
  // which segment that is depends on method and depth. A new route can change the message of its
  // neighbours, and this table shows where.
  TEST_F(RouteTest, NearMissesNameTheirSegment)
  {
    struct Case
    {
      const char* method;
      const char* path;
      std::string text;
    };
    // Some groups to know when editing. Reset and create-reset-token work only behind the fixed
    // word "password", so "users/x/reset" is an unknown action. A mipmap level must be plain
    // digits that fit 32 bits: 4294967296 is one too many, and "-1" and "+1" fail for their sign.
    // Paths that come close to no route get the general "Wrong url" text with path and method.
    const std::vector<Case> cases = {
      {"GET", "/api/v1/users/login", "Wrong method for login"},
      {"PATCH", "/api/v1/users/logout", "Wrong method for logout"},
      {"DELETE", "/api/v1/users/login", "Wrong method for login"},
      {"POST", "/api/v1/users/12", "Wrong method for 12"},
      {"GET", "/api/v1/users/x/validate-reset-token", "Unknown action \"validate-reset-token\" for user x"},
      {"POST", "/api/v1/users/x/saml", "Unknown action \"saml\" for user x"},
      {"POST", "/api/v1/users/x/reset", "Unknown action \"reset\" for user x"},
      {"POST", "/api/v1/users/x/create-reset-token", "Unknown action \"create-reset-token\" for user x"},
      {"POST", "/api/v1/users/12/bogus", "Unknown action type bogus"},
      {"GET", "/api/v1/groups/g1/x", "Unknown object type x"},
      {"POST", "/api/v1/groups/g1/x", "Unknown object type x"},
      {"DELETE", "/api/v1/groups/g1/x/u1", "Unknown object type x"},
      {"GET", "/api/v1/clients/k1/x", "Unknown object type x"},
      {"GET", "/api/v1/clients/k1/x/y", "Unknown object type x"},
      {"PATCH", "/api/v1/clients/k1/video-inputs/y", "Unknown object type video-inputs"},
      {"POST", "/api/v1/clients/k1/x/w/open-canvas", "Unknown object type x"},
      {"POST", "/api/v1/clients/k1/workspaces/w/y", "Unknown action for workspace: y"},
      {"GET", "/api/v1/mipmaps/h/4294967296", "Invalid mipmap level \"4294967296\""},
      {"GET", "/api/v1/mipmaps/h/-1", "Invalid mipmap level \"-1\""},
      {"GET", "/api/v1/mipmaps/h/+1", "Invalid mipmap level \"+1\""},
      {"GET", "/api/v1/canvases/c1/x", "Unknown object type x"},
      {"POST", "/api/v1/canvases/c1/widgets", "Unknown object type widgets"},
      {"PATCH", "/api/v1/canvases/c1/notes", "Unknown action notes"},
      {"GET", "/api/v1/canvases/c1/background/w1", "Unknown object type background"},
      {"PATCH", "/api/v1/canvases/c1/uploads-folder/w1", "Unknown object type uploads-folder"},
      {"DELETE", "/api/v1/canvases/c1/widgets/w1", "Unknown object type widgets"},
      {"GET", "/api/v1/canvases/c1/shared-canvas/y", "Unknown shared-canvas property y"},
      {"POST", "/api/v1/canvases/c1/shared-canvas/y", "Unknown shared-canvas property y"},
      {"POST", "/api/v1/canvases/c1/widgets/y", "Unknown action y for widgets"},
      {"POST", "/api/v1/canvases/c1/notes/y", "Unknown object type notes"},
      {"GET", "/api/v1/canvases/c1/shared-canvas/y/a", "Unknown shared-canvas property y"},
      {"PATCH", "/api/v1/canvases/c1/shared-canvas/y/a", "Unknown shared-canvas property y"},
      {"DELETE", "/api/v1/canvases/c1/shared-canvas/y/a", "Unknown shared-canvas property y"},
      {"GET", "/api/v1/canvases/c1/images/w1/thumb", "Unknown property thumb Did you mean download?"},
      {"GET", "/api/v1/canvases/c1/tables/w1/rows", "Unknown property rows Did you mean cells?"},
      {"GET", "/api/v1/canvases/c1/notes/w1/p", "Object type notes doesn't have property p"},
      {"PATCH", "/api/v1/canvases/c1/notes/w1/p", "Object type notes doesn't have property p"},
      {"DELETE", "/api/v1/canvases/c1/notes/w1/p", "Object type notes doesn't have property p"},
      {"POST", "/api/v1/canvases/c1/notes/w1/p", "Unknown property p"},
      {"GET", "/api/v1/canvases/c1/notes/w1/p/a", "Unknown property p"},
      {"PATCH", "/api/v1/canvases/c1/notes/w1/p/a", "Unknown property p"},
      {"DELETE", "/api/v1/canvases/c1/notes/w1/p/a", "Unknown property p"},
      {"POST", "/api/v1/server-config/x", "Unknown action x"},
      {"GET", "/api/v1/canvas-folders/f1/x", "Unknown object type x"},
      {"POST", "/api/v1/canvas-folders/f1/x", "Unknown action type x"},
      {"PATCH", "/api/v1/canvas-folders/f1/x", "Unknown action x"},
      {"DELETE", "/api/v1/canvas-folders/f1/x", "Unknown object type x"},
      {"GET", "/api/v1/nothing", "Wrong url /api/v1/nothing for GET method"},
      {"DELETE", "/api/v1/clients/k1", "Wrong url /api/v1/clients/k1 for DELETE method"},
      {"GET", "/api/v1/users/u1/x", "Wrong url /api/v1/users/u1/x for GET method"},
      {"POST", "/api/v1/canvases/c1", "Wrong url /api/v1/canvases/c1 for POST method"},
      {"GET", "/api/v1/audit-log/x", "Wrong url /api/v1/audit-log/x for GET method"},
      // Annotation actions refuse kinds without annotations.
      {"GET", "/api/v1/canvases/c1/connectors/w1/annotations",
       "annotations cannot be queried on widget type connectors"},
      {"GET", "/api/v1/canvases/c1/widgets/w1/annotations/a1", "annotations cannot be queried on widget type widgets"},
      {"POST", "/api/v1/canvases/c1/widgets/w1/annotations", "annotations cannot be created on widget type widgets"},
      {"PATCH", "/api/v1/canvases/c1/background/w1/annotations/a1",
       "annotations cannot be patched on widget type background"},
      {"DELETE", "/api/v1/canvases/c1/uploads-folder/w1/annotations/a1",
       "annotations cannot be deleted on widget type uploads-folder"},
      {"GET", "/api/v1/canvases/c1/shared-canvas/w1/annotations/a1",
       "annotations cannot be queried on widget type shared-canvas"},
    };
    // The default token is sent, so the 400 and its text come from the path and not from the token
    // rule.
    for (const Case& c : cases)
      expectRefused(c.method, c.path, 400, c.text);
  }

  // Covers two things the tables cannot show with their fixed "q=1": what becomes of other
  // queries, and where a wish to subscribe ends up. The call's subscribe flag and the handler's
  // own are separate values and can differ.
  TEST_F(RouteTest, QueriesAndSubscriptionsOfTheHandlers)
  {
    // The parameter sets the flag and also stays in the query, and the action is joined on behind:
    // "subscribe=1&x=2" becomes "subscribe=1&x=2&action=info".
    const auto canvas = callOf("GET", "/api/v1/canvases/c1?subscribe=1&x=2");
    ASSERT_TRUE(canvas);
    EXPECT_TRUE(canvas->subscribe);
    EXPECT_EQ(canvas->query, "subscribe=1&x=2&action=info");
    const auto bare = callOf("GET", "/api/v1/canvases/c1");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->subscribe);
    // The action is joined with "&" even to an empty query, so the result starts with that sign.
    // The receiver of the call has to accept the empty first parameter.
    EXPECT_EQ(bare->query, "&action=info");
    const auto unsubscribe = callOf("GET", "/api/v1/users?a=1&unsubscribe=2");
    ASSERT_TRUE(unsubscribe);
    EXPECT_TRUE(unsubscribe->subscribe);

    // This handler replaces the query, and the wish to subscribe does not reach the call either,
    // though the plain canvas route above honours it.
    const auto presets = callOf("GET", "/api/v1/canvases/c1/color-presets?subscribe=1");
    ASSERT_TRUE(presets);
    EXPECT_FALSE(presets->subscribe);
    EXPECT_EQ(presets->query, "action=color-presets");
    const auto permissions = callOf("GET", "/api/v1/canvases/c1/permissions?x=1");
    ASSERT_TRUE(permissions);
    EXPECT_EQ(permissions->query, "action=permissions");
    // Both the client's "force=1" and the body that callOf sends are dropped; only the folder's id
    // reaches the call.
    const auto folder = callOf("DELETE", "/api/v1/canvas-folders/f1?force=1");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->query, "");
    EXPECT_EQ(folder->params, "");
    // Asking for a subscription has no effect on the call for this list, while the CSV export of
    // the same log subscribes without being asked.
    const auto audit = callOf("GET", "/api/v1/audit-log?subscribe=1");
    ASSERT_TRUE(audit);
    EXPECT_FALSE(audit->subscribe);
    const auto shared = callOf("POST", "/api/v1/canvases/c1/shared-canvas/annotations?x=1");
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->query, "parent_id=&parent_is_shared_canvas=true&parent_type=shared-canvas&x=1");
    // The id is encoded again when it goes into the query, so the space in "w 1" arrives as "+".
    // Unencoded it would stand raw inside the parameter.
    const auto spaced = callOf("GET", "/api/v1/canvases/c1/images/w 1/annotations?a=1");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->query, "parent_id=w+1&parent_type=images&a=1");

    // Subscribe of the handler itself (the stream stays open) for the
    // handlers with a query parser, also where the slot takes no flag.
    auto request =
      routes_test_support::makeRequest("DELETE", "/api/v1/canvases/c1?subscribe", {{"Private-Token", kToken}});
    auto handler = m_mux.route(request);
    ASSERT_TRUE(handler);
    // The parse has to come first: it is the step that reads the query, and subscribe() is asked
    // for its result afterwards. "subscribe" without a value is enough.
    ASSERT_FALSE((*handler)->parser()->parseHttpRequest(request));
    EXPECT_TRUE((*handler)->subscribe());
    // The handler reports a subscription while its DeleteDocument call does not carry one, which
    // is the difference described above. Code that decides whether to keep the stream open must
    // ask the handler and not the call.
    EXPECT_FALSE((*handler)->apiCall().subscribe);
    request = routes_test_support::makeRequest("GET", "/api/v1/audit-log/export-csv", {{"Private-Token", kToken}});
    handler = m_mux.route(request);
    ASSERT_TRUE(handler);
    ASSERT_FALSE((*handler)->parser()->parseHttpRequest(request));
    // True although the request has no query: the export turns it on by itself.
    EXPECT_TRUE((*handler)->subscribe());
    request = routes_test_support::makeRequest("PATCH", "/api/v1/canvases/c1?subscribe", {{"Private-Token", kToken}});
    handler = m_mux.route(request);
    ASSERT_TRUE(handler);
    ASSERT_FALSE((*handler)->parser()->parseHttpRequest(request));
    // Here the query asks for a subscription and the handler still says no, so for PATCH on a
    // canvas the parameter does not count.
    EXPECT_FALSE((*handler)->subscribe());
  }

  // The page comes from the query and the canvas id from a header or a cookie, and neither can
  // make the request fail: a value that cannot be used falls back. None of the requests here that
  // pass their own headers carries a token.
  TEST_F(RouteTest, MipmapPageAndCanvasId)
  {
    // "abc" is no number, so the page is 0 and the request is still served. When header and cookie
    // both name a canvas, the header wins.
    const auto noPage = callOf("GET", "/api/v1/mipmaps/h1?page=abc", {{"canvas-id", "c1"}, {"Cookie", "canvas-id=c2"}});
    ASSERT_TRUE(noPage);
    EXPECT_EQ(noPage->page, 0u);
    EXPECT_EQ(noPage->canvasId, "c1");
    // 4294967295 is the largest 32-bit value and still a valid level; the near-miss table refuses
    // the next one. Of the two page parameters the first counts, and with no header the canvas
    // comes from the cookie.
    const auto cookie = callOf("GET", "/api/v1/mipmaps/h1/4294967295?x=1&page=7&page=8", {{"Cookie", "canvas-id=c2"}});
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->level, 4294967295u);
    EXPECT_EQ(cookie->page, 7u);
    EXPECT_EQ(cookie->canvasId, "c2");
    // One more than fits 32 bits. As a level in the path this number is refused, but as a page it
    // becomes 0.
    const auto tooBig = callOf("GET", "/api/v1/mipmaps/h1?page=4294967296");
    ASSERT_TRUE(tooBig);
    EXPECT_EQ(tooBig->page, 0u);
    // An empty header counts as not sent, so the cookie is used. It also gives the header's name
    // in another case than the first request does.
    const auto asset = callOf("GET", "/api/v1/assets/ab", {{"Canvas-Id", ""}, {"Cookie", "canvas-id=c3"}});
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->canvasId, "c3");
    EXPECT_EQ(asset->publicHashHex, "ab");
  }

  // The route serves the gateway alone (its credential), and then follows
  // the current settings.
  TEST_F(RouteTest, SamlLoginFollowsTheCurrentSettings)
  {
    // Stands in for the sign-in gateway: the only header is its credential, and no Private-Token
    // is sent.
    const std::vector<std::pair<std::string, std::string>> gateway = {
      {std::string(interop::kGatewayCredentialHeader), interop::gatewayCredential()}};
    // The settings belong to the whole process and not to the fixture, so the test first puts
    // defaults in place and does not rely on what an earlier test left.
    replaceSettings(std::make_shared<RestapiFrontendSettings>());
    expectRefused("POST", "/api/v1/users/login/saml", 403, "SAML authentication is disabled", gateway);
    auto enabled = std::make_shared<RestapiFrontendSettings>();
    enabled->SamlEnabled = true;
    replaceSettings(enabled);
    // SAML is on now, so this 403 can only come from the absent credential. Both refusals use the
    // same status, and only the text tells them apart.
    expectRefused("POST", "/api/v1/users/login/saml", 403, "The SAML login is served only to the sign-in gateway", {});
    auto request = routes_test_support::makeRequest("POST", "/api/v1/users/login/saml", gateway);
    auto handler = m_mux.route(request);
    // Switches back to the defaults before the assertion, so that later tests find SAML off even
    // if routing failed. It also shows that a handler already handed out keeps its operation when
    // the settings change under it.
    replaceSettings(std::make_shared<RestapiFrontendSettings>());
    ASSERT_TRUE(handler) << handler.error().body;
    EXPECT_EQ((*handler)->apiCall().operation, Op::SamlLogin);
  }

  // Compares the exact lines and their order, since the list is checked as a whole. Six requests
  // are made and four lines expected: the list of connectors and the mipmap info must add nothing.
  TEST_F(RouteTest, ActionsWriteTheirDebugLines)
  {
    {
      // Lines from earlier tests in this process are still in the list. The extra block ends the
      // lock before the first request, because recordDebug takes the same mutex and would
      // otherwise never get it.
      std::lock_guard lock(logMutex);
      debugLines.clear();
    }
    ASSERT_TRUE(callOf("GET", "/api/v1/canvases/c1/notes"));
    ASSERT_TRUE(callOf("GET", "/api/v1/canvases/c1/videos/w1"));
    ASSERT_TRUE(callOf("DELETE", "/api/v1/groups/g1/members/u1"));
    ASSERT_TRUE(callOf("PATCH", "/api/v1/canvases/c1/pdfs/w1/annotations/a1"));
    ASSERT_TRUE(callOf("GET", "/api/v1/canvases/c1/connectors"));
    ASSERT_TRUE(callOf("GET", "/api/v1/mipmaps/h"));
    // Taken only after the last request, for the same reason, and held while the list is read.
    std::lock_guard lock(logMutex);
    EXPECT_EQ(debugLines, (std::vector<std::string>{
                            "Requested to get the list of Notes inside canvas ID c1\n",
                            "Requested to get info about Video w1 insider canvas ID c1",
                            "Requested to delete user ID u1 from group ID g1",
                            "Requested to patch Annotation a1 on pdfs/w1 inside canvas ID c1",
                          }));
  }
}

/*
 * Defines the table of handler rows and the one class that interprets them. A row picks the parser
 * when a RouteHandler is built; after the parser has read the request, apiCall merges its results
 * with the route's fields into the backend call, and processApiResponse sends the answer through
 * the writer the row names. Behaviour thus differs by row rather than by subclass. The rows are
 * constants shared by the handlers, which refer to them by address.
 */
#include <restapi_frontend/handlers/RequestHandlers.hpp>

#include <restapi_frontend/base/Request.hpp>

namespace restapi_frontend
{
// Leaves out the last member, so each row made here has the default TokenMode::Parser. Login,
// logout and server information need another mode and are written out below.
#define ZORV_DEFINE_HANDLER_ROW(name, operation, parser, writer, query, fixedQuery, body, subscribe)                   \
  const HandlerRow name{#name,                                                                                         \
                        interop::Operation::operation,                                                                 \
                        ParserKind::parser,                                                                            \
                        WriterKind::writer,                                                                            \
                        QueryMode::query,                                                                              \
                        fixedQuery,                                                                                    \
                        BodyMode::body,                                                                                \
                        SubscribeMode::subscribe};
  // The header declares the same list as extern, which gives these const objects external linkage;
  // on its own, a namespace-scope const would be private to this translation unit.
  ZORV_HANDLER_ROWS(ZORV_DEFINE_HANDLER_ROW)
#undef ZORV_DEFINE_HANDLER_ROW

  const HandlerRow loginHandler{"loginHandler",      interop::Operation::Login, ParserKind::Body,
                                WriterKind::Forward, QueryMode::None,           "",
                                BodyMode::Request,   SubscribeMode::Never,      TokenMode::None};
  const HandlerRow logoutHandler{
    "logoutHandler",   interop::Operation::Logout, ParserKind::Body, WriterKind::Forward, QueryMode::None, "",
    BodyMode::Request, SubscribeMode::Never,       TokenMode::Route};
  const HandlerRow serverInfoHandler{"serverInfoHandler", interop::Operation::GetServerInfo,
                                     ParserKind::None,    WriterKind::ServerInfo,
                                     QueryMode::None,     "",
                                     BodyMode::None,      SubscribeMode::Never,
                                     TokenMode::None};

  // Rows are recognised by address, not content, so a copied row would get 0 here.
  uint64_t anonymousBodyLimit(const HandlerRow& row)
  {
    // The bodies of the routes anyone may call hold an e-mail address, a
    // password or a token and a few flags: a few hundred bytes.
    if (&row == &createResetTokenHandler || &row == &confirmEmailHandler)
      return kAnonymousSmallBodyLimit;
    if (&row == &registerUserHandler || &row == &resetUserPasswordHandler)
      return kAnonymousBodyLimit;
    return 0;
  }

  // m_row keeps a reference, so the row must outlive the handler, as the namespace-scope rows do.
  // ParserKind::None leaves m_parser null, which the other methods have to allow for.
  RouteHandler::RouteHandler(const HandlerRow& row, HandlerFields fields) : m_row(row), m_fields(std::move(fields))
  {
    switch (row.parser)
    {
    case ParserKind::None:
      break;
    case ParserKind::Query:
      m_parser = std::make_unique<QueryParser>();
      break;
    case ParserKind::Body:
      m_parser = std::make_unique<BodyParser>(anonymousBodyLimit(row));
      break;
    case ParserKind::Multipart:
      m_parser = std::make_unique<MultipartParser>();
      break;
    }
  }

  RouteHandler::~RouteHandler() = default;

  HttpRequestParser* RouteHandler::parser() { return m_parser.get(); }

  bool RouteHandler::subscribe() const
  {
    switch (m_row.subscribe)
    {
    case SubscribeMode::Always:
      return true;
    case SubscribeMode::Never:
      return false;
    case SubscribeMode::FromQuery:
      break;
    }
    // The cast gives null for a missing parser or one of another kind, and the answer is then
    // false.
    const auto* query = dynamic_cast<const QueryParser*>(m_parser.get());
    return query && query->subscribe();
  }

  // A guess from the raw query that needs no parsing. It may say yes too often, since "subscribe"
  // counts anywhere in the text, even in "subscribe=false"; subscribe() gives the parsed value.
  bool RouteHandler::maySubscribe(const Request& request) const
  {
    // The query parser subscribes where the raw query names it.
    return m_row.subscribe == SubscribeMode::Always ||
           (m_row.subscribe == SubscribeMode::FromQuery && request.rawQuery.find("subscribe") != std::string::npos);
  }

  // Starts from a copy of the route's fields and overwrites operation, query, params, token and
  // subscribe, so values a route put in those five are not sent. It reads the parser's results and
  // therefore belongs after parsing.
  interop::ApiCall RouteHandler::apiCall() const
  {
    static const std::string empty;
    interop::ApiCall call = m_fields.call;
    call.operation = m_row.operation;
    const std::string& parsedQuery = m_parser ? m_parser->query() : empty;
    switch (m_row.query)
    {
    case QueryMode::None:
    case QueryMode::Empty:
      call.query.clear();
      break;
    case QueryMode::Request:
      call.query = parsedQuery;
      break;
    case QueryMode::Fixed:
      call.query = m_row.fixedQuery;
      break;
    case QueryMode::RequestAndFixed:
      // For canvasHandler a request query "a=1" becomes "a=1&action=info".
      call.query = parsedQuery + "&" + m_row.fixedQuery;
      break;
    case QueryMode::ParentContext:
      call.query = mergeParentContext(parsedQuery, m_fields.parentId, m_fields.parentType, m_fields.isSharedCanvas);
      break;
    }
    // Params are sent only in Request mode with a parser present; None and Empty both clear them.
    if (m_row.body == BodyMode::Request && m_parser)
      call.params = m_parser->parsedParams();
    else
      call.params.clear();
    switch (m_row.token)
    {
    case TokenMode::Parser:
      call.authToken = m_parser ? m_parser->authToken() : empty;
      break;
    case TokenMode::Route:
      call.authToken = m_fields.routeToken;
      break;
    case TokenMode::None:
      call.authToken.clear();
      break;
    }
    // Both sides must agree: even a row marked Always streams only if its operation supports
    // subscribing.
    call.subscribe = interop::operationSubscribes(m_row.operation) && subscribe();
    return call;
  }

  // Applies to a multipart upload that creates an element, which among the listed rows is
  // createAssetWidgetHandler; others give no check. It works from the request alone, not from
  // m_parser, so it doesn't depend on the body having been read.
  std::optional<interop::ApiCall> RouteHandler::uploadCheck(const Request& request) const
  {
    if (m_row.parser != ParserKind::Multipart || m_row.operation != interop::Operation::CreateElement)
      return std::nullopt;
    // What the upload's own call will name: the document, the element type,
    // the query and the token, which the head already holds.
    interop::ApiCall call = m_fields.call;
    call.operation = interop::Operation::CheckUpload;
    call.query = request.rawQuery;
    // A request without a token yields an empty one, leaving the decision to the check itself.
    call.authToken = getAuthToken(request).value_or(std::string());
    call.params.clear();
    call.subscribe = false;
    return call;
  }

  ProcessResult RouteHandler::processApiResponse(const interop::Answer& answer, ResponseWriter& writer,
                                                 const Request& request)
  {
    switch (m_row.writer)
    {
    case WriterKind::Forward:
      break;
    case WriterKind::Download:
      return writeDownloadAnswer(answer, writer, request);
    case WriterKind::AuditLogPage:
      return writeAuditLogPage(answer, writer);
    case WriterKind::MipmapInfo:
      return writeMipmapInfo(answer, writer);
    case WriterKind::ServerInfo:
      return writeServerInfo(answer, writer);
    }
    // Reached by Forward alone, as the other writers return from inside the switch.
    return forwardApiResponse(answer, writer);
  }

  std::unique_ptr<Handler> makeHandler(const HandlerRow& row, HandlerFields fields)
  {
    return std::make_unique<RouteHandler>(row, std::move(fields));
  }

  namespace
  {
    // Form encoding works byte by byte: "a b&c" becomes "a+b%26c", and each byte of a UTF-8
    // character gets its own escape.
    void appendQueryEscaped(std::string& out, std::string_view text)
    {
      static constexpr char kHex[] = "0123456789ABCDEF";
      for (const char c : text)
      {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~')
          out += c;
        else if (c == ' ')
          out += '+';
        else
        {
          out += '%';
          out += kHex[u >> 4];
          out += kHex[u & 0xf];
        }
      }
    }
  }

  // With id "42", type "note", no shared canvas and query "x=1" the result is
  // "parent_id=42&parent_type=note&x=1". The ids are escaped here, while query is appended
  // untouched, because escaping it again would encode its separators.
  std::string mergeParentContext(std::string_view query, std::string_view parentId, std::string_view parentType,
                                 bool isSharedCanvas)
  {
    std::string text = "parent_id=";
    appendQueryEscaped(text, parentId);
    if (isSharedCanvas)
      text += "&parent_is_shared_canvas=true";
    text += "&parent_type=";
    appendQueryEscaped(text, parentType);
    if (!query.empty())
    {
      text += '&';
      text += query;
    }
    return text;
  }
}

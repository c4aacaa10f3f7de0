// restapi_frontend/base/Handler.hpp - the request handler interfaces.
//
// A handler is built fresh for one HTTP request by the route tables (Mux).
// The server asks its parser which body it needs and to read the request,
// resolves the client's address, makes the handler's one call through the
// dispatcher, and hands every answer that comes back to the handler's
// processApiResponse until the request is finished (once for a single-shot
// request; until the client leaves, the object disappears or an error
// arrives for a subscription).
#pragma once

#include <restapi_frontend/base/Errors.hpp>

#include <interop/ApiCall.hpp>
#include <interop/ClientIntf.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace restapi_frontend
{
  struct Request;
  class ResponseWriter;

  /// What the server reads of the body before the parser runs.
  enum class BodyKind
  {
    /// Nothing (the body is read and dropped, within the body limit).
    None,
    /// Read whole into Request::body ("MaxBodyBytes", else 413).
    Text,
    /// An upload ("MaxUploadBytes", else 413): handed to the parser piece by
    /// piece as it arrives where the parser takes pieces, else kept in a
    /// private file (Request::bodyFd).
    Multipart
  };

  /// The result of writing one answer: whether to flush the response to the
  /// client now, and the error that ends the request, if any.
  struct ProcessResult
  {
    bool flush = false;
    std::optional<Error> error;
  };

  /// The reading of a request (the httpRequestParser role).
  class HttpRequestParser
  {
  public:
    virtual ~HttpRequestParser() = default;
    [[nodiscard]] virtual BodyKind bodyKind() const = 0;
    /// The largest text body of the route when the request has no token;
    /// 0 for the setting "MaxBodyBytesWithoutToken".
    [[nodiscard]] virtual uint64_t bodyLimitWithoutToken() const { return 0; }
    /// The request ended with an error answer: the REST side did not take
    /// over what the parser stored for it (an upload's file), which is
    /// removed now.
    virtual void discardStored() {}
    /// Whether an upload's body is handed over piece by piece as it
    /// arrives (beginBody, then takeBodyPiece for every piece in order)
    /// instead of in the private file; parseHttpRequest still follows the
    /// whole body.
    [[nodiscard]] virtual bool takesBodyPieces() const { return false; }
    /// Before the first byte of the body.
    virtual void beginBody(const Request&) {}
    /// The next piece of the body. An error (no room left for what the
    /// parser stores, a failed write) ends the request at once; errors of
    /// the body's form wait for parseHttpRequest.
    virtual std::optional<Error> takeBodyPiece(const char*, size_t) { return std::nullopt; }
    /// Reads the request; an error is answered before any call is made.
    virtual std::optional<Error> parseHttpRequest(const Request& request) = 0;
    [[nodiscard]] virtual const std::string& authToken() const = 0;
    [[nodiscard]] virtual const std::string& parsedParams() const = 0;
    [[nodiscard]] virtual const std::string& query() const = 0;
  };

  class Handler
  {
  public:
    virtual ~Handler() = default;

    /// The handler's request parser, or null for one that reads nothing of
    /// the request (server information).
    virtual HttpRequestParser* parser() { return nullptr; }
    /// True when the request keeps its answer stream open (the subscriber
    /// role; false for handlers without it). Asked after parsing.
    [[nodiscard]] virtual bool subscribe() const { return false; }
    /// True when the request may keep its answer stream open, asked before
    /// anything of it is read: never false where subscribe() would be true.
    [[nodiscard]] virtual bool maySubscribe(const Request&) const { return false; }
    /// The call the request makes, from what the route and the parser
    /// found. Asked after parsing.
    [[nodiscard]] virtual interop::ApiCall apiCall() const = 0;
    /// For an upload: the check the REST side makes of the caller and the
    /// target before the body is read (check_upload), from the route and
    /// the request's head. nullopt for a request that uploads nothing.
    [[nodiscard]] virtual std::optional<interop::ApiCall> uploadCheck(const Request&) const { return std::nullopt; }
    /// Writes one answer; the default is the forwarder (forwardApiResponse).
    virtual ProcessResult processApiResponse(const interop::Answer& answer, ResponseWriter& writer,
                                             const Request& request);

    /// CallApi: files the request and makes its one slot call.
    interop::CallResult callApi(interop::ClientIntf& intf, std::string_view remoteAddr) const
    {
      return intf.call(apiCall(), remoteAddr);
    }
  };

  /// The default answer writer (apiResponseForwarder): a data answer is
  /// written with a final "\n" (flush true); a status answer gives
  /// statusToError (flush false). Sets no header.
  ProcessResult forwardApiResponse(const interop::Answer& answer, ResponseWriter& writer);
}

// restapi_frontend/server/InProcessExchange.hpp - one request of this process's
// reverse proxy served by the HTTP server of this process without HTTP
// bytes.
//
// The proxy has parsed the client's request already; where the REST front
// end of this process is its backend, it hands over the head it would have
// written (method, target, headers with its forwarding headers) and the
// body, and takes back the answer as the server would have sent it (status,
// header lines, body or file parts). The server runs the request as it runs
// one of a connection: the same route tables, limits, client-address rule,
// parsing, call and answer writers, and the same log lines. The work runs on
// the proxy's thread; the answer's arrival from the REST side wakes it.
//
// An upload (multipart) is taken piece by piece as the proxy reads it from
// its client, after the same admission as on a connection (its limit, the
// room it needs, the REST side's check): the server's reader stores the
// file part as it comes, and the proxy reads the next piece only once the
// server took the one before, so that a slow REST side holds the client
// back. Requests that keep their answer open (subscriptions) and bodies of
// unknown length are not served this way: the exchange says so before
// anything of the request happened, and the proxy takes its connection to
// the server instead.
#pragma once

#include <restapi_frontend/base/ResponseWriter.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace restapi_frontend
{
  /// The whole answer to an in-process request.
  struct InProcessAnswer
  {
    int status = 0;
    /// The header lines as the server would send them (Content-Type,
    /// Content-Length, "Connection: close" when the connection would close),
    /// in order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// A file answer: `parts` of `file` are the body (`body` is empty).
    std::shared_ptr<const OpenFile> file;
    std::vector<FilePart> parts;
    /// The server would close its connection after this answer.
    bool closeAfter = false;
  };

  class InProcessExchange
  {
  public:
    enum class Step
    {
      /// Not served in process: the request goes over a connection to the
      /// server. Nothing of it happened yet.
      UsePair,
      /// The declared body is wanted whole (body()).
      NeedBody,
      /// The declared body is wanted piece by piece as it arrives
      /// (piece()): an upload, which the server stores as it comes.
      NeedPieces,
      /// The answer, or before an upload's body the REST side's check of it,
      /// is awaited: `wake` runs when it may have come (poll()).
      Waiting,
      /// The answer is in answer().
      Answered,
      /// The server stopped under the request: no answer comes.
      Gone
    };

    /// An exchange with the HTTP server of this process that listens at the
    /// loopback address `host` and `port` (as connectInProcess finds it);
    /// null when none does.
    [[nodiscard]] static std::unique_ptr<InProcessExchange> open(std::string_view host, uint16_t port);
    ~InProcessExchange();
    InProcessExchange(const InProcessExchange&) = delete;
    InProcessExchange& operator=(const InProcessExchange&) = delete;

    /// The request's head as it would go over HTTP/1.1 to the server; its
    /// body of `contentLength` bytes follows through body(). `wake` may be
    /// called from any thread, also after an answer; never once the
    /// exchange is destroyed.
    Step begin(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
               uint64_t contentLength, std::function<void()> wake);
    /// After NeedBody: the whole declared body.
    Step body(std::string bytes);
    /// After NeedPieces: the next piece of the declared body, taken before
    /// the call returns. NeedPieces while more is wanted; Waiting (or
    /// Answered) after the last; Answered when the server refused the
    /// upload on it (the rest of the body is not read).
    Step piece(std::string_view bytes);
    /// How long the server waits for the check of an upload and for each
    /// piece of its body, as it waits on a connection.
    [[nodiscard]] static std::chrono::seconds transferTimeout();
    /// The wait for the check of an upload (Waiting before its body) or for
    /// the next piece (NeedPieces) lasted transferTimeout(): the check's
    /// end is answered, a body that stopped coming ends the request without
    /// answer (Gone), as on a connection.
    Step expire();
    /// After Waiting: takes what came.
    Step poll();
    /// Ends the request without answer (the proxy's client left or its
    /// time ran out); the REST side's answer is dropped when it comes.
    void cancel();

    [[nodiscard]] InProcessAnswer& answer();

    class D;

  private:
    explicit InProcessExchange(std::unique_ptr<D> d);
    std::unique_ptr<D> m_d;
  };
}

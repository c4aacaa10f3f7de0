/*
 * Gives the tests both ends of the front end: a callback table and a logger that record what the
 * library calls, and clients that talk to it over a socket or as child processes. Callbacks copy
 * their arguments into records, which the tests then wait for and compare. The clients gather
 * bytes until a predicate holds, the stream ends or time runs out, and the response helpers take
 * the raw text apart. The port of a run is known only from its log, so a LogRecorder has to exist
 * before the run starts and outlast it.
 */
#include "server/FrontendTestSupport.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>

namespace FrontendTest
{
  namespace
  {
    // The table carries the Recorder's address as a plain pointer, so a Recorder must stay where
    // it is while the library uses its table.
    Recorder* self(void* callory) { return static_cast<Recorder*>(callory); }

    // Copies the C strings, so the record doesn't depend on how long the caller keeps them. A null
    // token is noted separately, since the text alone would look like an empty one.
    SlotCall requestCall(const char* slot, const GoRequest* request)
    {
      SlotCall call;
      call.slot = slot;
      call.requestId = request->requestId;
      call.tokenIsNull = request->authToken == nullptr;
      call.token = request->authToken ? request->authToken : "";
      call.remoteAddr = request->remoteAddr ? request->remoteAddr : "";
      return call;
    }

    // Guards gLog and is held while a line is added, so a LogRecorder can't be destroyed in the
    // middle of a write.
    std::mutex gLogMutex;
    LogRecorder* gLog = nullptr;

    // The logger's functions get no context argument, so lines reach the recorder through the
    // global. Without a recorder they are dropped.
    void logLine(const char* level, const char* message)
    {
      std::lock_guard lock(gLogMutex);
      if (gLog)
        gLog->add(std::string(level) + ": " + message);
    }

    // Filled by position: the order has to match the fields of GoClientLoggerIntf, or lines are
    // recorded under the wrong level.
    const GoClientLoggerIntf gLogTable{
      [](const char* m) { logLine("debug", m); },
      [](const char* m) { logLine("info", m); },
      [](const char* m) { logLine("error", m); },
      [](const char* m) { logLine("warning", m); },
    };
  }

  // The lambdas capture nothing, which lets them convert to C function pointers; they find their
  // Recorder through the first argument. Document and element types are not recorded.
  Recorder::Recorder()
  {
    m_table.callory = this;
    m_table.unsubscribe = [](void* c, int32_t id) { self(c)->recordUnsubscribe(id); };
    m_table.get_server_info = [](void* c, int32_t id) {
      SlotCall call;
      call.slot = "get_server_info";
      call.requestId = id;
      self(c)->record(call);
    };
    m_table.get_document = [](void* c, const GoRequest* r, bool subscribe, const GoDocumentLocator* doc,
                              const char* query) {
      SlotCall call = requestCall("get_document", r);
      call.subscribe = subscribe;
      call.docId = doc->docId;
      call.query = query;
      self(c)->record(call);
    };
    m_table.get_document_list = [](void* c, const GoRequest* r, bool subscribe, GoDocumentType, const char* query) {
      SlotCall call = requestCall("get_document_list", r);
      call.subscribe = subscribe;
      call.query = query;
      self(c)->record(call);
    };
    m_table.set_document = [](void* c, const GoRequest* r, const GoDocumentLocator* doc, const char* params,
                              const char* query) {
      SlotCall call = requestCall("set_document", r);
      call.docId = doc->docId;
      call.params = params;
      call.query = query;
      self(c)->record(call);
    };
    m_table.create_document = [](void* c, const GoRequest* r, GoDocumentType, const char* params, const char* query) {
      SlotCall call = requestCall("create_document", r);
      call.params = params;
      call.query = query;
      self(c)->record(call);
    };
    m_table.get_element_list = [](void* c, const GoRequest* r, bool subscribe, const GoDocumentLocator* doc,
                                  GoElementType, const char* query) {
      SlotCall call = requestCall("get_element_list", r);
      call.subscribe = subscribe;
      call.docId = doc->docId;
      call.query = query;
      self(c)->record(call);
    };
    m_table.create_element = [](void* c, const GoRequest* r, const GoDocumentLocator* doc, GoElementType,
                                const char* params, const char* query) {
      SlotCall call = requestCall("create_element", r);
      call.docId = doc->docId;
      // Null params or query are recorded as empty text here; the other slots need non-null text
      // for what they record.
      call.params = params ? params : "";
      call.query = query ? query : "";
      self(c)->record(call);
    };
    m_table.login = [](void* c, const GoRequest* r, const char* params) {
      SlotCall call = requestCall("login", r);
      call.params = params;
      self(c)->record(call);
    };
    m_table.saml_login = [](void* c, const GoRequest* r, const char* params) {
      SlotCall call = requestCall("saml_login", r);
      call.params = params;
      self(c)->record(call);
    };
    m_table.logout = [](void* c, const GoRequest* r, const char* params) {
      SlotCall call = requestCall("logout", r);
      call.params = params;
      self(c)->record(call);
    };
    m_table.get_asset_by_hash = [](void* c, const GoRequest* r, const char* hash, const char*) {
      SlotCall call = requestCall("get_asset_by_hash", r);
      // The hash is kept in params; the last argument is dropped.
      call.params = hash;
      self(c)->record(call);
    };
  }

  LogRecorder::LogRecorder()
  {
    std::lock_guard lock(gLogMutex);
    // Takes over from any recorder already registered, and the destructor clears the global
    // whoever holds it, so use one at a time.
    gLog = this;
  }

  LogRecorder::~LogRecorder()
  {
    std::lock_guard lock(gLogMutex);
    gLog = nullptr;
  }

  const GoClientLoggerIntf* LogRecorder::table() const { return &gLogTable; }

  std::vector<std::string> LogRecorder::lines() const
  {
    // Returns a copy made under the lock, so that callers can walk the lines while the library's
    // threads add more.
    std::lock_guard lock(m_mutex);
    return m_lines;
  }

  // Compares whole lines with their level, as in "error: HttpFrontend already started".
  bool LogRecorder::has(const std::string& line) const
  {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  bool LogRecorder::hasPrefix(const std::string& prefix) const
  {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& line) { return line.starts_with(prefix); });
  }

  void LogRecorder::add(const std::string& line)
  {
    std::lock_guard lock(m_mutex);
    m_lines.push_back(line);
  }

  Client::Client(uint16_t port)
  {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect failed");
  }

  Client::~Client() { close(); }

  void Client::close()
  {
    if (m_fd >= 0)
      ::close(m_fd);
    // Makes a second close harmless: the destructor won't close a number that the system may have
    // given to another file by then.
    m_fd = -1;
  }

  void Client::send(std::string_view bytes)
  {
    while (!bytes.empty())
    {
      // send may take just a part, so the loop goes on with the rest. MSG_NOSIGNAL turns a closed
      // peer into an error instead of a SIGPIPE that would end the test process.
      const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0)
        return;
      bytes.remove_prefix(size_t(sent));
    }
  }

  // Closes the sending half only: the server sees the end of input while its answer can still be
  // read.
  void Client::finishSending() { ::shutdown(m_fd, SHUT_WR); }

  // The text adds up over calls: done sees, and the caller gets, everything since the connection
  // was made. The result doesn't tell whether done held, the peer closed or time ran out.
  std::string Client::readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done(m_received) && !m_closed)
    {
      // Worked out anew in each round, so the timeout bounds the whole call and not each read.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        break;
      pollfd poller{m_fd, POLLIN, 0};
      if (::poll(&poller, 1, int(left.count())) <= 0)
        continue;
      char buffer[65536];
      const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (got <= 0)
      {
        // Remembered, so later calls return at once with what was received; an error counts as a
        // close.
        m_closed = true;
        break;
      }
      m_received.append(buffer, size_t(got));
    }
    return m_received;
  }

  Child::Child(const std::vector<std::string>& argv)
  {
    int pipeFds[2];
    // Both ends close on exec, but the copy that dup2 makes as descriptor 1 does not carry the
    // flag, so the program keeps its standard output.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    m_pid = ::fork();
    if (m_pid == 0)
    {
      ::dup2(pipeFds[1], 1);
      std::vector<char*> args;
      for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
      // execvp finds the end of the arguments by this null pointer.
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent has closed its write end by now; otherwise reading would never meet the end of
    // the output.
    m_out = pipeFds[0];
  }

  Child::~Child()
  {
    // Also keeps kill from being called with -1, which would signal every process it may reach.
    // The wait after the kill reaps the child, so no zombie stays.
    if (m_pid > 0)
    {
      ::kill(m_pid, SIGKILL);
      wait();
    }
    if (m_out >= 0)
      ::close(m_out);
  }

  // Blocks without a time limit and returns the raw waitpid status, not the exit code: on Linux an
  // exit with 1 gives 256. Once the child is reaped it returns 0.
  int Child::wait()
  {
    int status = 0;
    if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid)
      m_pid = -1;
    return status;
  }

  // Works like Client::readUntil on the child's standard output; a predicate that is never true
  // collects it up to its end or the timeout.
  std::string Child::readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done(m_output) && !m_ended)
    {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        break;
      pollfd poller{m_out, POLLIN, 0};
      if (::poll(&poller, 1, int(left.count())) <= 0)
        continue;
      char buffer[4096];
      const ssize_t got = ::read(m_out, buffer, sizeof buffer);
      if (got <= 0)
      {
        m_ended = true;
        break;
      }
      m_output.append(buffer, size_t(got));
    }
    return m_output;
  }

  std::optional<std::string> responseHeader(const std::string& raw, const std::string& name)
  {
    const size_t headEnd = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, headEnd);
    // Starting at the first line break skips the status line.
    size_t start = head.find("\r\n");
    while (start != std::string::npos)
    {
      start += 2;
      const size_t end = head.find("\r\n", start);
      const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const size_t colon = line.find(':');
      if (colon != std::string::npos)
      {
        std::string key = line.substr(0, colon);
        std::string wanted = name;
        std::transform(key.begin(), key.end(), key.begin(), ::tolower);
        std::transform(wanted.begin(), wanted.end(), wanted.begin(), ::tolower);
        // Names match in any case and the first match wins. The value starts after the colon and
        // one space: in "Content-Length: 12" the colon is at 14 and the value at 16.
        if (key == wanted)
          return line.substr(colon + 2);
      }
      start = end;
    }
    return std::nullopt;
  }

  int responseStatus(const std::string& raw)
  {
    // In "HTTP/1.1 200 OK" the code takes positions 9 to 11, hence at least 12 characters;
    // anything else gives 0.
    if (raw.size() < 12 || !raw.starts_with("HTTP/1."))
      return 0;
    return std::stoi(raw.substr(9, 3));
  }

  std::string responseBody(const std::string& raw)
  {
    const size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos)
      return {};
    std::string body = raw.substr(headEnd + 4);
    // A missing header differs from the text too, so such a body is returned as it is.
    if (responseHeader(raw, "Transfer-Encoding") != "chunked")
      return body;
    std::string out;
    size_t at = 0;
    while (at < body.size())
    {
      const size_t lineEnd = body.find("\r\n", at);
      if (lineEnd == std::string::npos)
        break;
      // Chunk sizes are hexadecimal: "1a" is 26.
      const size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
      if (size == 0)
        break;
      out += body.substr(lineEnd + 2, size);
      // Steps over the size line, the data and the line break after it. For "7", a line break and
      // 7 bytes, lineEnd is 1 and the next size line starts at 1 + 2 + 7 + 2 = 12.
      at = lineEnd + 2 + size + 2;
    }
    return out;
  }
  // The caller owns the future and must call StopHttpFrontend before deleting it, as its
  // destructor waits for the run to end; log and rest are held by reference until then. The log is
  // searched from its start, so it must not hold an earlier run's listening line. A port of 0
  // means none was found.
  std::future<int32_t>* startFrontendOnFreePort(const LogRecorder& log, const Recorder& rest, uint16_t& port)
  {
    auto* run = new std::future<int32_t>(std::async(std::launch::async, [&log, &rest] {
      return StartHttpFrontend(const_cast<GoClientLoggerIntf*>(log.table()), const_cast<GoCalloryIntf*>(rest.table()),
                               R"({"Host": "127.0.0.1", "Port": 0, "KeepAlive": 1})");
    }));
    port = 0;
    waitFor([&] {
      for (const auto& line : log.lines())
        if (const size_t at = line.find("listening on 127.0.0.1:"); at != std::string::npos)
        {
          port = uint16_t(std::stoi(line.substr(at + 23)));
          return true;
        }
      return false;
    });
    return run;
  }
}

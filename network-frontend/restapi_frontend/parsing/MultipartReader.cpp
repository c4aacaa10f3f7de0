// restapi_frontend/parsing/MultipartReader.cpp - the parts of a multipart/form-data
// body as its pieces arrive, and the private file of its "data" part.
#include <restapi_frontend/parsing/MultipartReader.hpp>

#include <restapi_frontend/parsing/HttpRequestParsers.hpp>

#include <interop/Format.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace restapi_frontend::multipart
{
  namespace
  {
    // A header token is printable ASCII without blanks or the listed separators. The lower bound
    // also keeps a zero byte away from strchr, which would match it against the end of its own
    // list.
    bool isTokenChar(char c)
    {
      const auto u = static_cast<unsigned char>(c);
      return u > 0x20 && u < 0x7f && !std::strchr("()<>@,;:\\\"/[]?=", c);
    }

    std::string_view trimSpace(std::string_view text)
    {
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
      return text;
    }

    std::string lower(std::string_view text)
    {
      std::string out(text);
      // std::tolower has no defined result for negative values other than EOF, so a byte from 0x80
      // up must pass through unsigned char first.
      for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
      return out;
    }

    // Line ends are left out on purpose: padding() skips blanks with this and must still see the
    // "\r\n" behind them.
    bool isBlank(char c) { return c == ' ' || c == '\t'; }
  } // namespace

  size_t Reader::findDelimiter(std::string_view in) const
  {
    // memmem skips ahead over the content instead of stopping at every
    // line-end byte the way a search for the first byte does: file
    // content holds one in every 256 bytes or so.
    const void* found = ::memmem(in.data(), in.size(), m_delimiter.data(), m_delimiter.size());
    // The match is the first one in the piece. content() relies on that, because what lies behind
    // the first delimiter belongs to the next part.
    return found ? size_t(static_cast<const char*>(found) - in.data()) : std::string_view::npos;
  }

  // Compares exactly, so `name` has to be given in lower case, the form in which parseMediaType
  // stores the keys. The value comes back as a copy.
  std::optional<std::string> MediaType::param(std::string_view name) const
  {
    for (const auto& [key, value] : params)
      if (key == name)
        return value;
    return std::nullopt;
  }

  // Splits off the type at the first semicolon, then takes one parameter per round of the loop
  // until only blanks are left. `form-data; Name="a\"b"; x=1` gives type "form-data" and the
  // parameters name = a"b and x = 1. A single trailing semicolon is accepted; an empty parameter
  // between two semicolons is not, since its key would begin with ';'.
  std::expected<MediaType, std::string> parseMediaType(std::string_view text)
  {
    MediaType media;
    const size_t semicolon = text.find(';');
    const std::string_view type = trimSpace(text.substr(0, semicolon));
    if (type.empty())
      return std::unexpected(std::string("mime: no media type"));
    const size_t slash = type.find('/');
    const auto isToken = [](std::string_view part) {
      return !part.empty() && std::all_of(part.begin(), part.end(), isTokenChar);
    };
    if (!isToken(type.substr(0, slash)))
      return std::unexpected(std::string("mime: expected token after slash"));
    // A type without a slash passes, which startPart() needs for "form-data". A second slash
    // fails, because '/' is no token character.
    if (slash != std::string_view::npos && !isToken(type.substr(slash + 1)))
      return std::unexpected(std::string("mime: expected token after slash"));
    media.type = lower(type);
    std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
    while (!trimSpace(rest).empty())
    {
      rest = trimSpace(rest);
      const size_t equals = rest.find('=');
      if (equals == std::string_view::npos)
        return std::unexpected(std::string("mime: invalid media parameter"));
      const std::string_view key = trimSpace(rest.substr(0, equals));
      if (!isToken(key))
        return std::unexpected(std::string("mime: invalid media parameter"));
      rest = trimSpace(rest.substr(equals + 1));
      std::string value;
      if (!rest.empty() && rest.front() == '"')
      {
        // Starts behind the opening quote. A backslash makes the next character literal, so \"
        // does not close the value and a semicolon inside the quotes does not end the parameter.
        size_t i = 1;
        bool closed = false;
        for (; i < rest.size(); ++i)
        {
          if (rest[i] == '\\' && i + 1 < rest.size())
            value += rest[++i];
          else if (rest[i] == '"')
          {
            closed = true;
            ++i;
            break;
          }
          else
            value += rest[i];
        }
        if (!closed)
          return std::unexpected(std::string("mime: invalid media parameter"));
        // i already stands behind the closing quote here, so the rest begins with blanks, a
        // semicolon or nothing.
        rest.remove_prefix(i);
      }
      else
      {
        size_t i = 0;
        while (i < rest.size() && isTokenChar(rest[i]))
          ++i;
        if (i == 0)
          return std::unexpected(std::string("mime: invalid media parameter"));
        value = rest.substr(0, i);
        rest.remove_prefix(i);
      }
      rest = trimSpace(rest);
      if (!rest.empty())
      {
        if (rest.front() != ';')
          return std::unexpected(std::string("mime: invalid media parameter"));
        rest.remove_prefix(1);
      }
      const std::string name = lower(key);
      // Compared after lowering, so "Name=a; name=b" is a duplicate. Refusing it means param() has
      // one possible answer for a name.
      if (media.param(name))
        return std::unexpected(std::string("mime: duplicate parameter name"));
      media.params.emplace_back(name, std::move(value));
    }
    return media;
  }

  // The folder and file of one upload; removed unless kept.
  class UploadFile
  {
  public:
    UploadFile() = default;
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;
    ~UploadFile()
    {
      closeFile();
      if (!m_kept)
      {
        // rmdir removes only an empty folder, so the file has to go first. Each name is set once
        // its object exists, so after a failed create() this removes just what had been made.
        if (!m_path.empty())
          ::unlink(m_path.c_str());
        if (!m_folder.empty())
          ::rmdir(m_folder.c_str());
      }
    }

    // Makes the folder, then the file in it. On an error the object stays usable for destruction,
    // which clears away a folder that was made before the file could not be opened.
    std::optional<Error> create()
    {
      std::string folderTemplate =
        MultipartParser::temporaryFolder() + "/" + MultipartParser::uploadFolderPrefix() + "XXXXXX";
      if (!::mkdtemp(folderTemplate.data()))
        return otherError(interop::format("Cannot create a folder for the upload: %v", std::strerror(errno)));
      m_folder = folderTemplate;
      ::chmod(m_folder.c_str(), 0700);
      const std::string path = m_folder + "/upload";
      // O_EXCL lets the open fail if the name already exists, so the bytes never go into a file
      // that was not made here.
      m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (m_fd < 0)
        return otherError(interop::format("Cannot create the upload file: %v", std::strerror(errno)));
      m_path = path;
      ::fchmod(m_fd, 0600);
      return std::nullopt;
    }

    // Writes all the bytes or returns an error. A full disk and an exhausted quota get their own
    // error kind, apart from the other write failures.
    std::optional<Error> write(std::string_view bytes)
    {
      while (!bytes.empty())
      {
        const ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
        if (written < 0)
        {
          if (errno == EINTR)
            continue;
          if (errno == ENOSPC || errno == EDQUOT)
            return makeError(ErrorKind::InsufficientStorage, "No temporary space is left for the upload");
          return otherError(interop::format("Cannot write the upload file: %v", std::strerror(errno)));
        }
        // One call may take only some of the bytes: if 4 of 10 are written, the loop goes round
        // again with the remaining 6.
        bytes.remove_prefix(size_t(written));
      }
      return std::nullopt;
    }

    // Asks the open descriptor, so the size has to be read before closeFile(); afterwards the
    // answer is -1.
    [[nodiscard]] int64_t storedSize() const
    {
      struct stat info = {};
      return m_fd >= 0 && ::fstat(m_fd, &info) == 0 ? int64_t(info.st_size) : -1;
    }

    void closeFile()
    {
      if (m_fd >= 0)
        ::close(m_fd);
      // Marks the file as closed, so that the destructor's own call after an explicit closeFile()
      // does not close a descriptor number that may by then belong to something else.
      m_fd = -1;
    }

    [[nodiscard]] const std::string& path() const { return m_path; }
    [[nodiscard]] const std::string& folder() const { return m_folder; }
    void keep() { m_kept = true; }

  private:
    std::string m_folder;
    std::string m_path;
    int m_fd = -1;
    bool m_kept = false;
  };

  Reader::Reader(std::string boundary)
    : m_delimiter("\r\n--" + std::move(boundary)),
      // A body may open with its first boundary without the line end that
      // comes before every later one: reading it after a line end finds
      // both the same way.
      m_held("\r\n")
  {
  }

  Reader::~Reader() = default;

  // Each step consumes input or changes the state, and the loop stops at Done or Failed, so later
  // pieces are ignored. An error of form does not come back from here: the caller learns of it
  // from finish().
  std::optional<Error> Reader::feed(std::string_view piece)
  {
    while (!piece.empty() && m_state != State::Done && m_state != State::Failed)
      if (auto error = step(piece))
        return error;
    return std::nullopt;
  }

  // The first reason wins. The state is left alone; endError() puts the reason into its message
  // when the body stopped inside a part.
  void Reader::failRead(std::string reason)
  {
    if (m_readError.empty())
      m_readError = std::move(reason);
  }

  // An error recorded by fail() goes before anything the state could tell. Without one, Done is
  // the single state that counts as a whole body.
  std::optional<Error> Reader::finish() const
  {
    if (m_formError)
      return m_formError;
    switch (m_state)
    {
    case State::Done:
      return std::nullopt;
    case State::Preamble:
      return Error{ErrorKind::BadRequest, formatAndEscape("multipart: the body has no boundary line")};
    case State::Padding:
      return Error{ErrorKind::BadRequest, formatAndEscape("multipart: expected a line end after the boundary")};
    case State::Content:
    case State::AfterDelimiter:
    case State::Head:
    case State::Failed:
      return Error{ErrorKind::BadRequest, formatAndEscape(endError())};
    }
    return Error{ErrorKind::BadRequest, formatAndEscape(endError())};
  }

  std::string Reader::endError() const
  {
    return m_readError.empty() ? std::string("multipart: unexpected end of the body")
                               : interop::format("multipart: cannot read the body: %v", m_readError);
  }

  // Callers have to expect the state to be Failed afterwards and m_held to be empty, so a view
  // into m_held must not be used once this has run.
  void Reader::fail(std::string message)
  {
    m_formError = Error{ErrorKind::BadRequest, formatAndEscape(message)};
    m_state = State::Failed;
    m_held.clear();
  }

  std::optional<Error> Reader::step(std::string_view& in)
  {
    switch (m_state)
    {
    case State::Preamble:
    case State::Content:
      return content(in);
    case State::AfterDelimiter:
      return afterDelimiter(in);
    case State::Padding:
      padding(in);
      return std::nullopt;
    case State::Head:
      return head(in);
    case State::Done:
    case State::Failed:
      in = {};
      return std::nullopt;
    }
    in = {};
    return std::nullopt;
  }

  // Used before the first boundary and inside a part alike; take() drops the bytes in the first
  // case. With boundary "b" the delimiter has d = 5 bytes. The piece "abc\r\n-" passes on "ab" and
  // holds the last 4 bytes, "c\r\n-". If "-b--" follows, the join is "c\r\n--b--", the delimiter
  // is found at 1, "c" is taken and "--" is left for afterDelimiter().
  std::optional<Error> Reader::content(std::string_view& in)
  {
    const size_t d = m_delimiter.size();
    if (!m_held.empty())
    {
      // The last piece's tail (shorter than the delimiter) may begin it:
      // joined with the first bytes of this piece, a delimiter that starts
      // in the tail lies wholly in the join.
      const size_t old = m_held.size();
      // d - 1 bytes are enough to complete a delimiter that starts in the tail, and too few to
      // hold one that starts behind it.
      const size_t joined = std::min(in.size(), d - 1);
      m_held.append(in.data(), joined);
      const size_t found = m_held.find(m_delimiter);
      if (found != std::string::npos)
      {
        // It begins in the tail (found < old) and ends in this piece.
        if (auto error = take(std::string_view(m_held).substr(0, found)))
          return error;
        // Of the found + d bytes used up, `old` came from the earlier piece; the difference is
        // this piece's share. In the example of content() that is 1 + 5 - 4 = 2.
        in.remove_prefix(found + d - old);
        m_held.clear();
        endPart();
        return std::nullopt;
      }
      if (joined < d - 1)
      {
        // The whole piece joined the tail: what can no longer begin the
        // delimiter is content, the rest waits.
        const size_t keep = std::min(m_held.size(), d - 1);
        if (auto error = take(std::string_view(m_held).substr(0, m_held.size() - keep)))
          return error;
        m_held.erase(0, m_held.size() - keep);
        in = {};
        return std::nullopt;
      }
      // No delimiter begins in the tail: it is content, and this piece is
      // searched from its start.
      if (auto error = take(std::string_view(m_held).substr(0, old)))
        return error;
      m_held.clear();
    }
    const size_t found = findDelimiter(in);
    if (found != std::string_view::npos)
    {
      if (auto error = take(in.substr(0, found)))
        return error;
      in.remove_prefix(found + d);
      endPart();
      return std::nullopt;
    }
    // The last d - 1 bytes are held back whatever they are, as a delimiter could begin at any of
    // them. This also keeps m_held shorter than the delimiter for the next call.
    const size_t keep = std::min(in.size(), d - 1);
    if (auto error = take(in.substr(0, in.size() - keep)))
      return error;
    m_held.assign(in.substr(in.size() - keep));
    in = {};
    return std::nullopt;
  }

  // Passes content to the current part's sink. Only a failure of the upload file is returned; a
  // json part that grows too large goes through fail(), so callers that go on have to cope with
  // the state Failed.
  std::optional<Error> Reader::take(std::string_view bytes)
  {
    if (bytes.empty() || m_state == State::Preamble)
      return std::nullopt;
    switch (m_sink)
    {
    case Sink::Skip:
      return std::nullopt;
    case Sink::Data:
      m_partBytes += bytes.size();
      return m_upload->write(bytes);
    case Sink::Json:
      // Checked before appending, so the kept text never exceeds the bound.
      if (m_jsonText.size() + bytes.size() > MultipartParser::kMaxJsonPartBytes)
      {
        fail(interop::format("The json part is larger than %v bytes", MultipartParser::kMaxJsonPartBytes));
        return std::nullopt;
      }
      m_jsonText.append(bytes.data(), bytes.size());
      return std::nullopt;
    }
    return std::nullopt;
  }

  // The part's results become visible only here, once its delimiter was seen: dataSize(),
  // declaredSize() and json() tell nothing of a part that was cut off.
  void Reader::endPart()
  {
    // The take() just before may have failed the form, and moving on to AfterDelimiter would bring
    // the reading back to life.
    if (m_state == State::Failed)
      return;
    if (m_state == State::Content && m_sink == Sink::Data)
    {
      m_dataSize = m_partBytes;
      m_declaredSize = m_partDeclaredSize;
    }
    else if (m_state == State::Content && m_sink == Sink::Json)
      m_json = std::move(m_jsonText);
    m_sink = Sink::Skip;
    m_state = State::AfterDelimiter;
  }

  // Needs two bytes to decide, which may come in separate pieces; m_held keeps the first one
  // meanwhile.
  std::optional<Error> Reader::afterDelimiter(std::string_view& in)
  {
    while (m_held.size() < 2 && !in.empty())
    {
      m_held += in.front();
      in.remove_prefix(1);
    }
    if (m_held.size() < 2)
      return std::nullopt;
    if (m_held == "--")
    {
      m_state = State::Done;
      m_held.clear();
      in = {};
      return std::nullopt;
    }
    // Not the closing boundary: the two bytes are the start of the blanks
    // and the line end after it.
    const std::string start = std::move(m_held);
    m_held.clear();
    m_state = State::Padding;
    // The two bytes are run through the states again as if they were fresh input. "\r\n" leads
    // straight to Head, while " \r" leaves "\r" held in Padding.
    std::string_view rest(start);
    while (!rest.empty() && m_state != State::Done && m_state != State::Failed)
      if (auto error = step(rest))
        return error;
    return std::nullopt;
  }

  void Reader::padding(std::string_view& in)
  {
    // Blanks are skipped only while nothing is held. After a held "\r" the next byte has to be
    // "\n", so a blank there is an error.
    if (m_held.empty())
      while (!in.empty() && isBlank(in.front()))
        in.remove_prefix(1);
    while (m_held.size() < 2 && !in.empty())
    {
      m_held += in.front();
      in.remove_prefix(1);
    }
    if (m_held.size() < 2)
      return;
    if (m_held != "\r\n")
      return fail("multipart: expected a line end after the boundary");
    m_held.clear();
    // Skipped parts count too, which bounds the number of header blocks one body can make the
    // reader parse.
    if (++m_parts > MultipartParser::kMaxParts)
      return fail(interop::format("multipart: more than %v parts", MultipartParser::kMaxParts));
    m_state = State::Head;
  }

  std::optional<Error> Reader::head(std::string_view& in)
  {
    // The header block ends with an empty line; it is bounded in size, so
    // at most that much of it waits here.
    const size_t limit = MultipartParser::kMaxPartHeaderBytes + 5;
    const size_t before = m_held.size();
    const size_t joined = std::min(in.size(), limit - std::min(before, limit));
    m_held.append(in.data(), joined);
    size_t end = std::string::npos;
    size_t next = 0;
    if (m_held.size() >= 2 && m_held.compare(0, 2, "\r\n") == 0)
    {
      end = 0;
      next = 2;
    }
    else if (const size_t found = m_held.find("\r\n\r\n");
             found != std::string::npos && found <= MultipartParser::kMaxPartHeaderBytes)
    {
      // `end` keeps the last header line's own line end, `next` lies behind the empty line. If "A:
      // 1\r" was held and "\n\r\nxy" arrives, found is 4, end 6 and next 8; 8 - 5 = 3 bytes of the
      // piece are used and "xy" stays.
      end = found + 2;
      next = found + 4;
    }
    if (end == std::string::npos)
    {
      if (m_held.size() > MultipartParser::kMaxPartHeaderBytes + 4)
        fail(interop::format("multipart: part headers larger than %v bytes", MultipartParser::kMaxPartHeaderBytes));
      in.remove_prefix(joined);
      return std::nullopt;
    }
    // What follows the empty line is this piece's, read on as content.
    in.remove_prefix(next - before);
    const std::string block = m_held.substr(0, end);
    m_held.clear();
    return startPart(block);
  }

  // Reads the header lines, then chooses where the part's content goes. Fields other than the two
  // handled here are ignored, but a line without a colon fails the whole form.
  std::optional<Error> Reader::startPart(std::string_view block)
  {
    std::string name;
    std::optional<std::string> fileName;
    std::optional<uint64_t> declared;
    std::string_view rest = block;
    while (!rest.empty())
    {
      const size_t lineEnd = rest.find("\r\n");
      const std::string_view line = rest.substr(0, lineEnd);
      rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos)
      {
        fail(interop::format("multipart: malformed part header %q", line));
        return std::nullopt;
      }
      const std::string field = lower(trimSpace(line.substr(0, colon)));
      if (field == "content-length")
      {
        const std::string_view value = trimSpace(line.substr(colon + 1));
        uint64_t size = 0;
        const auto [last, error] = std::from_chars(value.data(), value.data() + value.size(), size);
        // The whole value has to be a decimal that fits 64 bits: "12x", "-1", an empty value and
        // an overflow are all refused.
        if (value.empty() || error != std::errc() || last != value.data() + value.size())
        {
          fail(interop::format("multipart: malformed part header %q", line));
          return std::nullopt;
        }
        declared = size;
        continue;
      }
      if (field != "content-disposition")
        continue;
      const auto disposition = parseMediaType(trimSpace(line.substr(colon + 1)));
      if (!disposition || disposition->type != "form-data")
        continue;
      name = disposition->param("name").value_or("");
      if (auto given = disposition->param("filename"))
      {
        // Only the last path element of a client's file name counts.
        const size_t slash = given->find_last_of("/\\");
        // "dir/a.png" counts as "a.png". "dir/" leaves an empty name, and such a part is not taken
        // as the upload.
        fileName = slash == std::string::npos ? *given : given->substr(slash + 1);
      }
    }
    m_state = State::Content;
    m_partBytes = 0;
    m_sink = Sink::Skip;
    // m_hasData is set before the file is created, so a second "data" file is skipped and
    // hasData() is true from the part's header on.
    if (name == "data" && fileName && !fileName->empty() && !m_hasData)
    {
      m_hasData = true;
      m_sink = Sink::Data;
      m_partDeclaredSize = declared;
      m_upload = std::make_unique<UploadFile>();
      return m_upload->create();
    }
    // A "json" part that carries a file name is not a value part and is skipped, as is one that
    // comes after a finished json part.
    if (name == "json" && !fileName && !m_json)
    {
      m_sink = Sink::Json;
      m_jsonText.clear();
    }
    return std::nullopt;
  }

  int64_t Reader::storedSize() const { return m_upload ? m_upload->storedSize() : -1; }

  void Reader::closeFile()
  {
    if (m_upload)
      m_upload->closeFile();
  }

  const std::string& Reader::path() const
  {
    // Gives the returned reference something to refer to when no upload was begun.
    static const std::string none;
    return m_upload ? m_upload->path() : none;
  }

  const std::string& Reader::folder() const
  {
    static const std::string none;
    return m_upload ? m_upload->folder() : none;
  }

  void Reader::keep()
  {
    if (m_upload)
      m_upload->keep();
  }
} // namespace restapi_frontend::multipart

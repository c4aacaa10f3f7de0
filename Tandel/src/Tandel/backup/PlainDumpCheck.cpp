// Tandel/backup/PlainDumpCheck.cpp - a byte-at-a-time reader of a plain SQL
// dump that follows psql's own reading closely enough to find every place
// where psql would run a backslash command.
#include <Tandel/backup/PlainDumpCheck.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace Tandel
{
  namespace
  {
    bool isDumpNameStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
    bool isDumpDigit(unsigned char c) { return c >= '0' && c <= '9'; }
    bool isDumpNameChar(unsigned char c) { return isDumpNameStart(c) || isDumpDigit(c); }
    char dumpLower(unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

    /// The part of a refused text that a message may quote: printable ASCII,
    /// at most 24 bytes.
    QString dumpQuotable(const QByteArray& text)
    {
      QString out;
      for (const char c : text.left(24))
        out += c >= 0x20 && c < 0x7f ? QLatin1Char(c) : QLatin1Char('?');
      return out;
    }

    /// A line that pg_dump writes itself: "\restrict KEY" or "\unrestrict
    /// KEY" with an alphanumeric key (psql then refuses every other
    /// backslash command up to the matching "\unrestrict").
    bool isDumpRestrictLine(QByteArray line)
    {
      if (line.endsWith('\r'))
        line.chop(1);
      QByteArray key;
      if (line.startsWith("\\restrict "))
        key = line.mid(10);
      else if (line.startsWith("\\unrestrict "))
        key = line.mid(12);
      else
        return false;
      if (key.isEmpty())
        return false;
      for (const char c : std::as_const(key))
      {
        if (!isDumpNameChar(uchar(c)) || c == '_')
          return false;
      }
      return true;
    }
  } // namespace

  class PlainDumpCheck::D
  {
  public:
    enum class State
    {
      Sql,
      AfterMinus,
      AfterSlash,
      AfterColon,
      SingleQuote,
      SingleQuoteEnd,
      DoubleQuote,
      DoubleQuoteEnd,
      DollarOpen,
      DollarBody,
      LineComment,
      BlockComment,
      Command,
      AfterCopy,
      CopyData,
      Refused,
    };

    State state = State::Sql;
    qint64 line = 1;
    qint64 column = 0;
    QString error;

    // The current run of name characters: a word (a name or key word), a
    // number, or a "$" parameter.
    bool inRun = false;
    char runKind = 'w';
    QByteArray word;       // lower case, up to 8 bytes
    bool longWord = false; // more than 8 bytes: no key word
    QByteArray tail;       // the last five bytes, lower case
    bool runHasBegin = false;

    // The statement so far, at the top level of psql's reading.
    int parens = 0;
    int brackets = 0;
    bool started = false;
    bool startsWithCopy = false;
    bool afterFrom = false;
    bool copyFromStdin = false;

    bool backslashBefore = false; // in a single-quoted string
    QByteArray dollarTag;         // "$tag$" once open, the tag while opening
    int dollarMatched = 0;
    int commentDepth = 0;
    bool commentSlash = false;
    bool commentStar = false;
    QByteArray command;  // the backslash line being read
    QByteArray dataLine; // the first bytes of a COPY data line
    qint64 dataLineBytes = 0;

    void refuse(const QString& why)
    {
      if (state == State::Refused)
        return;
      error = QStringLiteral("line %1: %2").arg(line).arg(why);
      state = State::Refused;
    }

    /// A token that is no name character run: the statement has begun and
    /// "FROM" is no longer the token before.
    void token()
    {
      started = true;
      afterFrom = false;
    }

    void resetStatement()
    {
      parens = 0;
      brackets = 0;
      started = false;
      startsWithCopy = false;
      afterFrom = false;
      copyFromStdin = false;
    }

    void startRun(char kind)
    {
      inRun = true;
      runKind = kind;
      word.clear();
      longWord = false;
      tail.clear();
      runHasBegin = false;
    }

    void addToRun(unsigned char c)
    {
      if (word.size() < 8)
        word += dumpLower(c);
      else
        longWord = true;
      tail += dumpLower(c);
      if (tail.size() > 5)
        tail.remove(0, 1);
      runHasBegin = runHasBegin || tail == "begin";
    }

    void endRun()
    {
      if (!inRun)
        return;
      inRun = false;
      if (runKind != 'w')
      {
        // Older psql reads "1begin" as a number and the key word BEGIN.
        if (parens == 0 && runHasBegin)
          refuse(QStringLiteral("a BEGIN outside parentheses, which psql reads as the start of a function body"));
        token();
        return;
      }
      const bool keyWord = !longWord;
      if (!started)
      {
        started = true;
        startsWithCopy = keyWord && word == "copy";
      }
      if (parens == 0 && keyWord && word == "begin")
        refuse(QStringLiteral("a BEGIN outside parentheses, which psql reads as the start of a function body"));
      if (parens == 0 && afterFrom && startsWithCopy && keyWord && word == "stdin")
        copyFromStdin = true;
      afterFrom = parens == 0 && keyWord && word == "from";
    }

    void endCommandLine()
    {
      const bool atLineStart = command.startsWith('\\');
      QByteArray name = command.mid(atLineStart ? 0 : 1);
      if (atLineStart && isDumpRestrictLine(command))
      {
        state = State::Sql;
        return;
      }
      name = name.left(name.indexOf(' ') < 0 ? name.size() : name.indexOf(' '));
      if (name.endsWith('\r'))
        name.chop(1);
      refuse(QStringLiteral("the psql command \"%1\"; a restore runs no psql command but \\restrict and \\unrestrict")
               .arg(dumpQuotable(name)));
    }

    void step(unsigned char c)
    {
      if (state == State::Refused)
        return;
      if (c == 0)
        return refuse(QStringLiteral("a NUL byte"));
      if (c >= 0x80 && state != State::LineComment && state != State::CopyData)
        return refuse(QStringLiteral("a byte outside ASCII in SQL text (allowed only in COPY data and comments)"));
      switch (state)
      {
      case State::Sql:
        return sql(c);
      case State::AfterMinus:
        state = State::Sql;
        if (c == '-')
        {
          state = State::LineComment;
          return;
        }
        token();
        return sql(c);
      case State::AfterSlash:
        state = State::Sql;
        if (c == '*')
        {
          state = State::BlockComment;
          commentDepth = 1;
          commentSlash = commentStar = false;
          return;
        }
        token();
        return sql(c);
      case State::AfterColon:
        state = State::Sql;
        token();
        if (c == ':')
          return; // a type cast
        if (isDumpNameChar(c) || c == '\'' || c == '"' || c == '{')
          return refuse(QStringLiteral("a psql variable (\":%1\")").arg(QLatin1Char(char(c))));
        return sql(c);
      case State::SingleQuote:
        if (c == '\'')
        {
          if (backslashBefore)
            return refuse(QStringLiteral("a backslash before a quote in a string, which psql reads two ways"));
          state = State::SingleQuoteEnd;
          return;
        }
        backslashBefore = c == '\\';
        return;
      case State::SingleQuoteEnd:
        if (c == '\'')
        {
          state = State::SingleQuote;
          backslashBefore = false;
          return;
        }
        state = State::Sql;
        return sql(c);
      case State::DoubleQuote:
        if (c == '"')
          state = State::DoubleQuoteEnd;
        return;
      case State::DoubleQuoteEnd:
        state = c == '"' ? State::DoubleQuote : State::Sql;
        if (state == State::Sql)
          sql(c);
        return;
      case State::DollarOpen:
        if (c == '$')
        {
          dollarTag = '$' + dollarTag + '$';
          dollarMatched = 0;
          state = State::DollarBody;
          token();
          return;
        }
        if (dollarTag.isEmpty() ? isDumpNameStart(c) : isDumpNameChar(c))
        {
          dollarTag += char(c);
          return;
        }
        // No delimiter: "$1" or "$name", a run of its own.
        startRun('$');
        for (const char t : std::as_const(dollarTag))
          addToRun(uchar(t));
        state = State::Sql;
        return sql(c);
      case State::DollarBody:
        // The body ends at the first "$tag$"; the tag holds no "$".
        if (uchar(dollarTag.at(dollarMatched)) == c)
          ++dollarMatched;
        else
          dollarMatched = c == '$' ? 1 : 0;
        if (dollarMatched == dollarTag.size())
          state = State::Sql;
        return;
      case State::LineComment:
        if (c == '\n')
          state = State::Sql;
        return;
      case State::BlockComment:
        if (commentSlash && c == '*')
        {
          ++commentDepth;
          commentSlash = commentStar = false;
        }
        else if (commentStar && c == '/')
        {
          commentSlash = commentStar = false;
          if (--commentDepth == 0)
            state = State::Sql;
        }
        else
        {
          commentSlash = c == '/';
          commentStar = c == '*';
        }
        return;
      case State::Command:
        if (c == '\n')
          return endCommandLine();
        if (command.size() >= 256)
          return refuse(QStringLiteral("the psql command \"%1\"").arg(dumpQuotable(command.mid(1))));
        command += char(c);
        return;
      case State::AfterCopy:
        if (c == '\n')
        {
          state = State::CopyData;
          dataLine.clear();
          dataLineBytes = 0;
          return;
        }
        if (c != ' ' && c != '\t' && c != '\r')
          refuse(QStringLiteral("text after a COPY ... FROM stdin statement on its line"));
        return;
      case State::CopyData:
        if (c == '\n')
        {
          if (isEndOfData())
            state = State::Sql;
          dataLine.clear();
          dataLineBytes = 0;
          return;
        }
        if (dataLine.size() < 3)
          dataLine += char(c);
        ++dataLineBytes;
        return;
      case State::Refused:
        return;
      }
    }

    /// psql ends the data of a COPY at a line that is "\." alone.
    [[nodiscard]] bool isEndOfData() const
    {
      return (dataLineBytes == 2 && dataLine == "\\.") || (dataLineBytes == 3 && dataLine == "\\.\r");
    }

    void sql(unsigned char c)
    {
      if (isDumpNameChar(c))
      {
        if (!inRun)
          startRun(isDumpDigit(c) ? 'n' : 'w');
        addToRun(c);
        return;
      }
      if (c == '$')
      {
        if (!inRun)
        {
          state = State::DollarOpen;
          dollarTag.clear();
          return;
        }
        // In a name "$" is a name character; after a number or parameter
        // psql releases differ on whether it opens a dollar quote.
        if (runKind != 'w')
          return refuse(QStringLiteral("a \"$\" right after a number or parameter"));
        addToRun(c);
        return;
      }
      endRun();
      if (state == State::Refused)
        return;
      switch (c)
      {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case '\f':
      case '\v':
        return;
      case '\'':
        token();
        state = State::SingleQuote;
        backslashBefore = false;
        return;
      case '"':
        token();
        state = State::DoubleQuote;
        return;
      case '-':
        state = State::AfterMinus;
        return;
      case '/':
        state = State::AfterSlash;
        return;
      case ':':
        state = State::AfterColon;
        return;
      case '\\':
        state = State::Command;
        command = column == 0 ? QByteArray("\\") : QByteArray(" \\");
        return;
      case ';':
        if (parens > 0 || brackets > 0)
          return refuse(QStringLiteral("a semicolon inside brackets"));
        state = copyFromStdin ? State::AfterCopy : State::Sql;
        resetStatement();
        return;
      case '(':
        token();
        ++parens;
        return;
      case ')':
        token();
        parens = parens > 0 ? parens - 1 : 0;
        return;
      case '[':
        token();
        ++brackets;
        return;
      case ']':
        token();
        brackets = brackets > 0 ? brackets - 1 : 0;
        return;
      default:
        token();
        return;
      }
    }

    void finish()
    {
      switch (state)
      {
      case State::Sql:
      case State::SingleQuoteEnd:
      case State::DoubleQuoteEnd:
      case State::LineComment:
      case State::Refused:
        break;
      case State::AfterMinus:
      case State::AfterSlash:
      case State::AfterColon:
        token();
        state = State::Sql;
        break;
      case State::DollarOpen:
        state = State::Sql;
        break;
      case State::SingleQuote:
        return refuse(QStringLiteral("the dump ends inside a quoted string"));
      case State::DoubleQuote:
        return refuse(QStringLiteral("the dump ends inside a quoted name"));
      case State::DollarBody:
        return refuse(QStringLiteral("the dump ends inside a dollar-quoted string"));
      case State::BlockComment:
        return refuse(QStringLiteral("the dump ends inside a comment"));
      case State::Command:
        return endCommandLine();
      case State::AfterCopy:
        return refuse(QStringLiteral("the dump ends inside the data of a COPY"));
      case State::CopyData:
        if (!isEndOfData())
          return refuse(QStringLiteral("the dump ends inside the data of a COPY"));
        state = State::Sql;
        break;
      }
      endRun();
    }
  };

  PlainDumpCheck::PlainDumpCheck() : m_d(std::make_unique<D>()) {}

  PlainDumpCheck::~PlainDumpCheck() = default;

  bool PlainDumpCheck::feed(const char* data, qsizetype size)
  {
    D& d = *m_d;
    for (qsizetype i = 0; i < size && d.state != D::State::Refused; ++i)
    {
      const auto c = uchar(data[i]);
      d.step(c);
      if (c == '\n')
      {
        ++d.line;
        d.column = 0;
      }
      else
      {
        ++d.column;
      }
    }
    return d.state != D::State::Refused;
  }

  bool PlainDumpCheck::finish()
  {
    m_d->finish();
    return m_d->state != D::State::Refused;
  }

  QString PlainDumpCheck::error() const { return m_d->error; }

  qint64 PlainDumpCheck::lines() const { return m_d->line - 1; }
} // namespace Tandel

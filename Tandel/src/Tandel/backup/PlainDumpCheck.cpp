// Tandel/backup/PlainDumpCheck.cpp - a byte-at-a-time reader of a plain SQL
// dump that follows psql's own reading closely enough to find every place
// where psql would run a backslash command, and the tokens of each statement
// for the check of its form.
#include <Tandel/backup/PlainDumpCheck.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>

#include <algorithm>
#include <initializer_list>
#include <iterator>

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

    /// Names of the server's file functions (reading, listing and writing
    /// files on the database host) and of the large-object file transfers;
    /// SQL text naming one of them, even inside a string, is refused.
    constexpr const char* DumpFileFunctions[] = {
      "pg_read_file", "pg_read_binary_file", "pg_stat_file", "pg_ls_", "pg_logdir_ls",
      "pg_file_",     "lo_import",           "lo_export"};
    constexpr qsizetype DumpNameWindow = 24;

    /// The settings pg_dump's header sets.
    bool isDumpSetting(const QByteArray& name)
    {
      static const char* const names[] = {
        "statement_timeout",     "lock_timeout",       "idle_in_transaction_session_timeout",
        "transaction_timeout",   "client_encoding",    "standard_conforming_strings",
        "check_function_bodies", "xmloption",          "client_min_messages",
        "row_security",          "default_tablespace", "default_table_access_method",
        "default_with_oids"};
      return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
    }

    /// A server encoding, as pg_dump names the database's: ASCII bytes in
    /// it are always characters of their own. The client-only encodings
    /// (SJIS, BIG5, GBK, UHC, GB18030, JOHAB) are not among them.
    bool isDumpEncoding(const QByteArray& name)
    {
      static const QRegularExpression pattern(
        QStringLiteral("^(UTF8|SQL_ASCII|MULE_INTERNAL|LATIN([1-9]|10)|WIN(866|874|125[0-8])|ISO_8859_[5-8]|KOI8[RU]|"
                       "EUC_(JP|CN|KR|TW|JIS_2004))$"),
        QRegularExpression::CaseInsensitiveOption);
      return pattern.match(QString::fromLatin1(name)).hasMatch();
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

    /// A token of the statement being read, for the check of its form.
    struct Token
    {
      /// 'w' a name or key word (lower case), 'n' a number, '$' a parameter,
      /// 'q' a quoted name, 's' a quoted string, 'd' a dollar-quoted string
      /// (text not kept), 'p' punctuation ("::" or one character).
      char kind = 'p';
      QByteArray text; // at most TokenText bytes
      bool longText = false;
      qint64 line = 0;
    };
    static constexpr qsizetype TokenText = 64;
    static constexpr qsizetype MaxStatementTokens = 100000;
    QList<Token> tokens;
    QByteArray runText;
    bool runLong = false;
    qint64 runLine = 0;
    QByteArray quoted; // the text of the quoted string or name being read
    bool quotedLong = false;
    qint64 quotedLine = 0;
    QByteArray nameWindow; // the last bytes of SQL text, lower case

    void refuse(const QString& why) { refuseAt(line, why); }

    void refuseAt(qint64 at, const QString& why)
    {
      if (state == State::Refused)
        return;
      error = QStringLiteral("line %1: %2").arg(at).arg(why);
      state = State::Refused;
    }

    void addToken(char kind, const QByteArray& text, bool longText, qint64 at)
    {
      if (state == State::Refused)
        return;
      if (tokens.size() >= MaxStatementTokens)
        return refuse(QStringLiteral("a statement of more than %1 tokens").arg(MaxStatementTokens));
      tokens.append(Token{kind, text, longText, at});
    }

    void punct(const char* text) { addToken('p', QByteArray(text), false, line); }

    void startQuoted()
    {
      quoted.clear();
      quotedLong = false;
      quotedLine = line;
    }

    void addToQuoted(char c)
    {
      if (quoted.size() < TokenText)
        quoted += c;
      else
        quotedLong = true;
    }

    /// Every byte of SQL text (not comments, not COPY data) passes here: a
    /// server file function is refused by name wherever it stands.
    void watchName(unsigned char c)
    {
      nameWindow += dumpLower(c);
      if (nameWindow.size() > DumpNameWindow)
        nameWindow.remove(0, 1);
      for (const char* name : DumpFileFunctions)
      {
        if (nameWindow.endsWith(name))
          return refuse(QStringLiteral("the name of a server file function (\"%1\")").arg(QLatin1String(name)));
      }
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
      tokens.clear();
    }

    void startRun(char kind)
    {
      inRun = true;
      runKind = kind;
      word.clear();
      longWord = false;
      tail.clear();
      runHasBegin = false;
      runText.clear();
      runLong = false;
      runLine = line;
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
      if (runText.size() < TokenText)
        runText += dumpLower(c);
      else
        runLong = true;
    }

    void endRun()
    {
      if (!inRun)
        return;
      inRun = false;
      addToken(runKind, runText, runLong, runLine);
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

    // The statement forms pg_dump writes for this system's schema. psql runs
    // each statement as the restoring role, which may be allowed to start
    // programs (COPY ... PROGRAM), read and write files on the database host
    // or define and run code in an untrusted language: every other form is
    // refused when its end is read, before psql has the whole statement.

    [[nodiscard]] bool isWord(qsizetype i, const char* word) const
    {
      return i >= 0 && i < tokens.size() && tokens[i].kind == 'w' && !tokens[i].longText && tokens[i].text == word;
    }

    [[nodiscard]] bool isPunct(qsizetype i, const char* text) const
    {
      return i >= 0 && i < tokens.size() && tokens[i].kind == 'p' && tokens[i].text == text;
    }

    [[nodiscard]] bool isName(qsizetype i) const
    {
      return i >= 0 && i < tokens.size() && (tokens[i].kind == 'w' || tokens[i].kind == 'q');
    }

    [[nodiscard]] bool isKind(qsizetype i, char kind) const
    {
      return i >= 0 && i < tokens.size() && tokens[i].kind == kind;
    }

    /// The index after a name, qualified or not, that starts at i; -1 when
    /// no name starts there.
    [[nodiscard]] qsizetype nameEnd(qsizetype i) const
    {
      if (!isName(i))
        return -1;
      while (isPunct(i + 1, ".") && isName(i + 2))
        i += 2;
      return i + 1;
    }

    /// What a refused statement is: its leading key words ("DO", "CREATE
    /// EXTENSION", "CREATE OR REPLACE FUNCTION").
    [[nodiscard]] QString statementName() const
    {
      QByteArray name;
      for (qsizetype i = 0; i < tokens.size() && i < 4 && tokens[i].kind == 'w'; ++i)
      {
        const QByteArray& word = tokens[i].text;
        name += (name.isEmpty() ? "" : " ") + word.left(24).toUpper();
        const bool more = i == 0 ? word == "create" || word == "alter" || word == "drop" || word == "comment"
                                 : word == "or" || word == "replace" || word == "unique" || word == "trusted" ||
                                     word == "procedural" || word == "temp" || word == "temporary" ||
                                     word == "unlogged" || word == "on";
        if (!more)
          break;
      }
      return name.isEmpty() ? dumpQuotable(tokens.first().text) : QString::fromLatin1(name);
    }

    void checkStatement()
    {
      if (tokens.isEmpty())
        return;
      const qint64 at = tokens.first().line;
      if (isWord(0, "set"))
        return checkSet(at);
      if (isWord(0, "select"))
        return checkSelect(at);
      if (isWord(0, "copy"))
        return checkCopy(at);
      const bool create = isWord(0, "create");
      if (create && isWord(1, "schema"))
      {
        if (tokens.size() != 3 || !isName(2))
          return refuseAt(at, QStringLiteral("a CREATE SCHEMA with more than the schema's name"));
        return;
      }
      if (create && isWord(1, "type"))
      {
        const qsizetype end = nameEnd(2);
        if (end < 0 || !isWord(end, "as") ||
            !(isPunct(end + 1, "(") || (isWord(end + 1, "enum") && isPunct(end + 2, "("))))
          return refuseAt(at, QStringLiteral("a CREATE TYPE other than of a composite or an enum type"));
      }
      else if (!(create &&
                 (isWord(1, "table") || isWord(1, "sequence") || isWord(1, "index") ||
                  ((isWord(1, "unique") || isWord(1, "unlogged")) && (isWord(2, "index") || isWord(2, "table"))))) &&
               !(isWord(0, "alter") && (isWord(1, "table") || isWord(1, "sequence"))) &&
               !(isWord(0, "comment") && isWord(1, "on")))
      {
        return refuseAt(
          at, QStringLiteral("the statement \"%1\"; a restore runs only the statements pg_dump writes for this schema")
                .arg(statementName()));
      }
      checkCalls();
    }

    /// SET name = value, for the settings of pg_dump's header.
    void checkSet(qint64 at)
    {
      const bool form = tokens.size() == 4 && isKind(1, 'w') && (isPunct(2, "=") || isWord(2, "to")) &&
                        (isKind(3, 'w') || isKind(3, 'n') || isKind(3, 's'));
      if (!form || !isDumpSetting(tokens[1].text))
        return refuseAt(at, QStringLiteral("a SET of \"%1\"; a restore sets only what pg_dump's header sets")
                              .arg(tokens.size() > 1 ? dumpQuotable(tokens[1].text) : QString()));
      if (isWord(1, "client_encoding") && !(isKind(3, 's') && isDumpEncoding(tokens[3].text)))
        return refuseAt(at, QStringLiteral("the client encoding \"%1\"; a restore reads only a server encoding")
                              .arg(dumpQuotable(tokens[3].text)));
    }

    /// SELECT pg_catalog.set_config('search_path', '', false) and
    /// SELECT pg_catalog.setval('sequence', 42, true): no other call.
    void checkSelect(qint64 at)
    {
      auto calls = [&](const char* name) {
        return isWord(1, "pg_catalog") && isPunct(2, ".") && isWord(3, name) && isPunct(4, "(");
      };
      auto isBool = [&](qsizetype i) { return isWord(i, "true") || isWord(i, "false"); };
      bool form = false;
      if (calls("set_config"))
      {
        form = tokens.size() == 11 && isKind(5, 's') && tokens[5].text == "search_path" && isPunct(6, ",") &&
               isKind(7, 's') && tokens[7].text.isEmpty() && isPunct(8, ",") && isBool(9) && isPunct(10, ")");
      }
      else if (calls("setval"))
      {
        const qsizetype number = isPunct(7, "-") ? 8 : 7;
        form = tokens.size() == number + 4 && isKind(5, 's') && isPunct(6, ",") && isKind(number, 'n') &&
               isPunct(number + 1, ",") && isBool(number + 2) && isPunct(number + 3, ")");
      }
      if (!form)
        refuseAt(at, QStringLiteral("a SELECT other than pg_dump's pg_catalog.set_config('search_path', '', false) "
                                    "or pg_catalog.setval('sequence', value, called)"));
    }

    /// COPY schema.table (column, ...) FROM stdin, into no system schema.
    void checkCopy(qint64 at)
    {
      qsizetype i = nameEnd(1);
      bool form = i == 4 && isPunct(i, "(");
      for (++i; form; i += 2)
      {
        form = isName(i) && (isPunct(i + 1, ",") || isPunct(i + 1, ")"));
        if (form && isPunct(i + 1, ")"))
          break;
      }
      i += 2;
      if (!form || !isWord(i, "from") || !isWord(i + 1, "stdin") || tokens.size() != i + 2)
        return refuseAt(at, QStringLiteral("a COPY other than \"COPY schema.table (columns) FROM stdin\""));
      const QByteArray& schema = tokens[1].text;
      if (schema.startsWith("pg_") || schema == "information_schema")
        return refuseAt(at, QStringLiteral("a COPY into the system schema \"%1\"").arg(dumpQuotable(schema)));
    }

    /// Every name before an opening bracket is a function call, unless it
    /// is the table being made or referenced, a key word or a type with its
    /// modifiers; the only calls are now() and nextval() of the catalog.
    void checkCalls()
    {
      for (qsizetype i = 1; i < tokens.size() && state != State::Refused; ++i)
      {
        if (!isPunct(i, "(") || !isName(i - 1))
          continue;
        const qsizetype last = i - 1;
        qsizetype first = last;
        while (isPunct(first - 1, ".") && isName(first - 2))
          first -= 2;
        if (isStructure(first, last))
          continue;
        const bool catalog = first == last || (first == last - 2 && isWord(first, "pg_catalog"));
        if (catalog && (isWord(last, "now") || isWord(last, "nextval")))
          continue;
        refuseAt(tokens[last].line,
                 QStringLiteral("a call of the function \"%1\"; a restore calls no function but now and nextval")
                   .arg(dumpQuotable(tokens[last].text)));
      }
    }

    /// True where the name from first to last before a bracket is no call.
    [[nodiscard]] bool isStructure(qsizetype first, qsizetype last) const
    {
      // CREATE TABLE t (...), REFERENCES t(...).
      if (isWord(first - 1, "table") || isWord(first - 1, "references"))
        return true;
      if (first != last || !isKind(last, 'w') || tokens[last].longText)
        return false;
      const QByteArray& word = tokens[last].text;
      auto among = [&](std::initializer_list<const char*> words) {
        return std::any_of(words.begin(), words.end(), [&](const char* w) { return word == w; });
      };
      // Reserved key words, which PostgreSQL never reads as a function name.
      if (among({"all", "and", "any", "array", "as", "check", "default", "distinct", "in", "not", "or", "some",
                 "unique", "where", "with"}))
        return true;
      if (word == "key")
        return isWord(first - 1, "primary") || isWord(first - 1, "foreign");
      if (word == "inherits" || word == "include")
        return isPunct(first - 1, ")");
      if (word == "identity" || word == "enum")
        return isWord(first - 1, "as");
      if (word == "varying")
        return isWord(first - 1, "character") || isWord(first - 1, "bit");
      if (isWord(first - 1, "using"))
        return among({"btree", "hash", "gist", "gin", "spgist", "brin"});
      // A type with its modifiers after a column name, a cast or TYPE:
      // numeric(20,0), timestamp(3).
      if (among(
            {"numeric", "decimal", "char", "character", "varchar", "bit", "timestamp", "time", "interval", "float"}))
        return isName(first - 1) || isPunct(first - 1, "::");
      return false;
    }

    void step(unsigned char c)
    {
      if (state == State::Refused)
        return;
      if (c == 0)
        return refuse(QStringLiteral("a NUL byte"));
      if (c >= 0x80 && state != State::LineComment && state != State::CopyData)
        return refuse(QStringLiteral("a byte outside ASCII in SQL text (allowed only in COPY data and comments)"));
      if (state != State::LineComment && state != State::BlockComment && state != State::Command &&
          state != State::AfterCopy && state != State::CopyData)
      {
        watchName(c);
        if (state == State::Refused)
          return;
      }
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
        punct("-");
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
        punct("/");
        return sql(c);
      case State::AfterColon:
        state = State::Sql;
        token();
        if (c == ':')
          return punct("::"); // a type cast
        if (isDumpNameChar(c) || c == '\'' || c == '"' || c == '{')
          return refuse(QStringLiteral("a psql variable (\":%1\")").arg(QLatin1Char(char(c))));
        punct(":");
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
        addToQuoted(char(c));
        return;
      case State::SingleQuoteEnd:
        if (c == '\'')
        {
          state = State::SingleQuote;
          backslashBefore = false;
          addToQuoted('\'');
          return;
        }
        state = State::Sql;
        addToken('s', quoted, quotedLong, quotedLine);
        return sql(c);
      case State::DoubleQuote:
        if (c == '"')
          state = State::DoubleQuoteEnd;
        else
          addToQuoted(char(c));
        return;
      case State::DoubleQuoteEnd:
        if (c == '"')
        {
          state = State::DoubleQuote;
          addToQuoted('"');
          return;
        }
        state = State::Sql;
        addToken('q', quoted, quotedLong, quotedLine);
        return sql(c);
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
        {
          state = State::Sql;
          addToken('d', QByteArray(), false, quotedLine);
        }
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
          quotedLine = line;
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
        startQuoted();
        return;
      case '"':
        token();
        state = State::DoubleQuote;
        startQuoted();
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
        checkStatement();
        if (state == State::Refused)
          return;
        state = copyFromStdin ? State::AfterCopy : State::Sql;
        resetStatement();
        return;
      case '(':
        token();
        punct("(");
        ++parens;
        return;
      case ')':
        token();
        punct(")");
        parens = parens > 0 ? parens - 1 : 0;
        return;
      case '[':
        token();
        punct("[");
        ++brackets;
        return;
      case ']':
        token();
        punct("]");
        brackets = brackets > 0 ? brackets - 1 : 0;
        return;
      default:
      {
        token();
        const char text[2] = {char(c), 0};
        punct(text);
        return;
      }
      }
    }

    void finish()
    {
      switch (state)
      {
      case State::Sql:
      case State::LineComment:
      case State::Refused:
        break;
      case State::SingleQuoteEnd:
        addToken('s', quoted, quotedLong, quotedLine);
        state = State::Sql;
        break;
      case State::DoubleQuoteEnd:
        addToken('q', quoted, quotedLong, quotedLine);
        state = State::Sql;
        break;
      case State::AfterMinus:
      case State::AfterSlash:
      case State::AfterColon:
        token();
        punct(state == State::AfterMinus ? "-" : state == State::AfterSlash ? "/" : ":");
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
      // psql runs the text after the last semicolon at the end of its input.
      if (state != State::Refused)
        checkStatement();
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

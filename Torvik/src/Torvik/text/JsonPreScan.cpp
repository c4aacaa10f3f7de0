// Torvik/text/JsonPreScan.cpp - the bounded pass over JSON texts.
#include <Torvik/text/JsonPreScan.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace Torvik
{
  namespace
  {
    // Objects with more keys than this look them up in a hash set; smaller
    // ones (the usual case) in a short list.
    constexpr size_t ListedKeys = 16;

    struct Frame
    {
      bool object = false;
      // In an object: the next string is a key.
      bool expectKey = false;
      // A value may start here (after "[", "," or ":"); it is counted when it does.
      bool awaitingValue = false;
      std::vector<std::string> listed;
      std::unordered_set<std::string> hashed;

      // False when the key was there already.
      bool addKey(std::string&& key)
      {
        if (!hashed.empty())
          return hashed.insert(std::move(key)).second;
        if (std::find(listed.begin(), listed.end(), key) != listed.end())
          return false;
        listed.push_back(std::move(key));
        if (listed.size() > ListedKeys)
        {
          hashed.insert(std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
          listed.clear();
        }
        return true;
      }
    };

    void appendUtf8(std::string& out, uint32_t code)
    {
      if (code < 0x80)
      {
        out += char(code);
      }
      else if (code < 0x800)
      {
        out += char(0xc0 | (code >> 6));
        out += char(0x80 | (code & 0x3f));
      }
      else if (code < 0x10000)
      {
        out += char(0xe0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3f));
        out += char(0x80 | (code & 0x3f));
      }
      else
      {
        out += char(0xf0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3f));
        out += char(0x80 | ((code >> 6) & 0x3f));
        out += char(0x80 | (code & 0x3f));
      }
    }

    int hexValue(char c)
    {
      if (c >= '0' && c <= '9')
        return c - '0';
      if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
      if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
      return -1;
    }

    bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  } // namespace

  class JsonPreScan::D
  {
  public:
    explicit D(const Limits& limits) : limits(limits) {}

    bool feed(const char* data, int64_t size);

    Limits limits;
    std::vector<Frame> stack;
    QString error;
    bool failed = false;
    Refusal refusal = Refusal::None;
    // The text stopped reading as JSON: the parser will refuse it, so the
    // scan stops looking.
    bool lost = false;
    int64_t counted = 0;
    int deepest = 0;
    int64_t offset = 0;

    // String state.
    bool inString = false;
    bool stringIsKey = false;
    bool escaped = false;
    int hexLeft = 0;
    uint32_t hexCode = 0;
    // A high surrogate escape waiting for its low half.
    uint32_t highSurrogate = 0;
    std::string key;

  private:
    bool fail(Refusal kind, const QString& text)
    {
      failed = true;
      refusal = kind;
      error = text;
      return false;
    }
    void flushSurrogate()
    {
      if (highSurrogate != 0)
      {
        appendUtf8(key, highSurrogate);
        highSurrogate = 0;
      }
    }
    void keyCodeUnit(uint32_t unit)
    {
      if (unit >= 0xdc00 && unit <= 0xdfff && highSurrogate != 0)
      {
        appendUtf8(key, 0x10000 + ((highSurrogate - 0xd800) << 10) + (unit - 0xdc00));
        highSurrogate = 0;
        return;
      }
      flushSurrogate();
      if (unit >= 0xd800 && unit <= 0xdbff)
        highSurrogate = unit;
      else
        appendUtf8(key, unit);
    }
    bool valueStarts()
    {
      if (stack.empty())
        return true;
      Frame& top = stack.back();
      if (!top.awaitingValue)
        return true;
      top.awaitingValue = false;
      if (int(stack.size()) != limits.countDepth)
        return true;
      if (++counted > limits.maxCountedElements && limits.maxCountedElements >= 0)
        return fail(Refusal::TooManyElements, QStringLiteral("more than %1 elements at nesting level %2")
                                                .arg(limits.maxCountedElements)
                                                .arg(limits.countDepth));
      return true;
    }
    bool string(char c);
    bool structure(char c);
  };

  bool JsonPreScan::D::string(char c)
  {
    if (hexLeft > 0)
    {
      const int v = hexValue(c);
      if (v < 0)
      {
        lost = true;
        return true;
      }
      hexCode = (hexCode << 4) | uint32_t(v);
      if (--hexLeft == 0 && stringIsKey)
        keyCodeUnit(hexCode);
      return true;
    }
    if (escaped)
    {
      escaped = false;
      if (c == 'u')
      {
        hexLeft = 4;
        hexCode = 0;
        return true;
      }
      if (!stringIsKey)
        return true;
      flushSurrogate();
      switch (c)
      {
      case 'b':
        key += '\b';
        break;
      case 'f':
        key += '\f';
        break;
      case 'n':
        key += '\n';
        break;
      case 'r':
        key += '\r';
        break;
      case 't':
        key += '\t';
        break;
      default:
        key += c;
        break;
      }
      return true;
    }
    if (c == '\\')
    {
      escaped = true;
      return true;
    }
    if (c != '"')
    {
      if (stringIsKey)
      {
        // Qt's parser compares keys only up to a zero byte; an escaped zero
        // ("\u0000") is an ordinary character of the key there too.
        if (c == '\0')
          return fail(Refusal::ZeroByteInKey, QStringLiteral("a key holds a zero byte (at byte %1)").arg(offset));
        flushSurrogate();
        key += c;
      }
      return true;
    }
    inString = false;
    if (!stringIsKey)
      return true;
    flushSurrogate();
    Frame& top = stack.back();
    top.expectKey = false;
    if (!top.addKey(std::move(key)))
      return fail(Refusal::RepeatedKey, QStringLiteral("a key repeats in one object (at byte %1)").arg(offset));
    key.clear();
    return true;
  }

  bool JsonPreScan::D::structure(char c)
  {
    if (isBlank(c))
      return true;
    switch (c)
    {
    case '{':
    case '[':
    {
      if (!valueStarts())
        return false;
      if (int(stack.size()) >= limits.maxDepth)
        return fail(Refusal::TooDeep, QStringLiteral("nested deeper than %1 levels").arg(limits.maxDepth));
      Frame frame;
      frame.object = c == '{';
      frame.expectKey = frame.object;
      frame.awaitingValue = !frame.object;
      stack.push_back(std::move(frame));
      deepest = std::max(deepest, int(stack.size()));
      return true;
    }
    case '}':
    case ']':
      if (stack.empty() || stack.back().object != (c == '}'))
      {
        lost = true;
        return true;
      }
      stack.pop_back();
      return true;
    case ',':
      if (stack.empty())
      {
        lost = true;
        return true;
      }
      if (stack.back().object)
        stack.back().expectKey = true;
      else
        stack.back().awaitingValue = true;
      return true;
    case ':':
      if (stack.empty() || !stack.back().object)
      {
        lost = true;
        return true;
      }
      stack.back().awaitingValue = true;
      return true;
    case '"':
      inString = true;
      escaped = false;
      hexLeft = 0;
      highSurrogate = 0;
      stringIsKey = !stack.empty() && stack.back().object && stack.back().expectKey;
      key.clear();
      return stringIsKey || valueStarts();
    default:
      // The first byte of a number or a literal.
      return valueStarts();
    }
  }

  bool JsonPreScan::D::feed(const char* data, int64_t size)
  {
    if (failed)
      return false;
    for (int64_t i = 0; i < size && !lost; ++i, ++offset)
    {
      const char c = data[i];
      if (!(inString ? string(c) : structure(c)))
        return false;
    }
    return true;
  }

  JsonPreScan::JsonPreScan() : d(std::make_unique<D>(Limits())) {}

  JsonPreScan::JsonPreScan(const Limits& limits) : d(std::make_unique<D>(limits)) {}

  JsonPreScan::~JsonPreScan() = default;

  bool JsonPreScan::feed(const char* data, int64_t size) { return d->feed(data, size); }

  bool JsonPreScan::feed(const QByteArray& data) { return d->feed(data.constData(), data.size()); }

  bool JsonPreScan::failed() const { return d->failed; }

  JsonPreScan::Refusal JsonPreScan::refusal() const { return d->refusal; }

  QString JsonPreScan::error() const { return d->error; }

  int64_t JsonPreScan::countedElements() const { return d->counted; }

  int JsonPreScan::deepest() const { return d->deepest; }

  std::optional<QString> JsonPreScan::check(const QByteArray& text) { return check(text, Limits()); }

  std::optional<QString> JsonPreScan::check(const QByteArray& text, const Limits& limits)
  {
    JsonPreScan scan(limits);
    if (scan.feed(text))
      return std::nullopt;
    return scan.error();
  }

  QJsonDocument JsonPreScan::parse(const QByteArray& text, QString* error) { return parse(text, error, Limits()); }

  QJsonDocument JsonPreScan::parse(const QByteArray& text, QString* error, const Limits& limits)
  {
    if (const std::optional<QString> refusal = check(text, limits))
    {
      if (error)
        *error = *refusal;
      return QJsonDocument();
    }
    QJsonParseError parseError;
    QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError)
    {
      if (error)
        *error = parseError.errorString();
      return QJsonDocument();
    }
    if (error)
      error->clear();
    return document;
  }
} // namespace Torvik

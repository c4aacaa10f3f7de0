// Torvik/text/JsonPreScan.hpp - a bounded pass over a JSON text before a library
// parser sees it.
//
// Qt's JSON parser recurses per nesting level, builds the whole tree before
// anything can be checked, and keeps memory it never returns when a key
// repeats in one object after an array or object value. Texts from peers and
// stored files therefore pass this scan first: it refuses a key that repeats
// within one object, a key holding a zero byte (not escaped: Qt's parser
// takes it and compares keys only up to it, so two keys that differ after it
// are one key there, with the same lost memory as a repeat), nesting deeper
// than a limit, and more elements than a limit in the containers of one
// nesting level (the node list of a document, say). It reads the text once,
// byte by byte, keeps only the keys of the objects that are open, and may be
// fed in pieces (as an inflater produces them), so a text is refused at the
// first limit it passes.
//
// The scan does not validate the text: what it cannot read as JSON is left
// for the parser to refuse.
#pragma once

#include <QtCore/QString>

#include <cstdint>
#include <memory>
#include <optional>

class QByteArray;
class QJsonDocument;

namespace Torvik
{
  class JsonPreScan
  {
  public:
    struct Limits
    {
      /// Deepest nesting of objects and arrays (a top-level object is level 1).
      int maxDepth = DefaultMaxDepth;
      /// Most elements (array items or object members) that the containers
      /// opened at level `countDepth` may hold together; negative: no bound.
      int64_t maxCountedElements = -1;
      int countDepth = 2;
    };

    /// What the scan refused the text for.
    enum class Refusal
    {
      None,
      RepeatedKey,
      ZeroByteInKey,
      TooDeep,
      TooManyElements,
    };

    /// Below the nesting limit of Qt's parser (1024), which reports a deeper
    /// text only after it has recursed that far.
    static constexpr int DefaultMaxDepth = 512;

    /// With the default limits.
    JsonPreScan();
    explicit JsonPreScan(const Limits& limits);
    ~JsonPreScan();
    JsonPreScan(const JsonPreScan&) = delete;
    JsonPreScan& operator=(const JsonPreScan&) = delete;

    /// Scans the next bytes of the text. False once the text has passed a
    /// limit or repeated a key (then `error()` says which); later calls change
    /// nothing.
    bool feed(const char* data, int64_t size);
    bool feed(const QByteArray& data);

    [[nodiscard]] bool failed() const;
    [[nodiscard]] Refusal refusal() const;
    /// A sentence for the refusal ("a key repeats in one object"); empty while
    /// the text passes.
    [[nodiscard]] QString error() const;
    /// Elements counted in the containers of level `countDepth` so far.
    [[nodiscard]] int64_t countedElements() const;
    /// The deepest nesting seen so far.
    [[nodiscard]] int deepest() const;

    /// The whole text in one pass: nothing when it passes, else the reason.
    [[nodiscard]] static std::optional<QString> check(const QByteArray& text);
    [[nodiscard]] static std::optional<QString> check(const QByteArray& text, const Limits& limits);
    /// The text scanned, then parsed by Qt: a null document when the scan
    /// refuses it or Qt cannot read it, with the reason in `error` (when
    /// given).
    [[nodiscard]] static QJsonDocument parse(const QByteArray& text, QString* error = nullptr);
    [[nodiscard]] static QJsonDocument parse(const QByteArray& text, QString* error, const Limits& limits);

  private:
    class D;
    std::unique_ptr<D> d;
  };
} // namespace Torvik

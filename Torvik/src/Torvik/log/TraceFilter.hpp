// Torvik/log/TraceFilter.hpp - the abstract trace filter and the filter table.
//
// Every message passes the installed filters in ascending order of their
// priority; filters of equal priority keep the order in which they were
// added. A filter that returns true from `trace` consumes the message: no
// later filter sees it.
#pragma once

#include <Torvik/log/Trace.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace Torvik::Trace
{
  struct Message;

  class Filter
  {
  public:
    explicit Filter(float priority);
    virtual ~Filter();

    /// Called on the logging threads, several at once, under the filter
    /// table's shared lock: it must neither log nor add or remove filters.
    /// Returns true when the message is consumed.
    virtual bool trace(Message& message) = 0;

    /// What the filter would do with a message of `severity` and `module`
    /// (null when none) before its text is made. A message that every
    /// filter up to one that consumes it unread would pass unread is not
    /// formatted at all: a DEBUG line below the severity filter's minimum
    /// costs no formatting. Called like `trace`. The answer may change
    /// only with the filter's settings, and a setter that changes it calls
    /// filtersChanged() afterwards (TextReadChecks keep answers until then).
    enum class BeforeText
    {
      /// It may read, print or consume the text (the default).
      ReadsText,
      /// It neither reads the text nor consumes the message.
      PassesUnread,
      /// It consumes the message without reading the text.
      ConsumesUnread,
    };
    virtual BeforeText beforeText(Severity severity, const char* module) const;

    float priority() const { return m_priority; }

  private:
    float m_priority;
  };

  using Filters = std::multimap<float, std::shared_ptr<Filter>>;

  /// Whether some filter would read the text of a message of `severity`
  /// under `module` (null means none), by the filters' beforeText answers:
  /// false when `trace` would drop it unformatted. For a caller that builds
  /// a text itself before it logs (the front end's log table).
  bool isTextRead(Severity severity, const char* module);

  /// Tells the answers kept by TextReadChecks that a filter's beforeText
  /// may answer otherwise from now on; adding and removing filters and
  /// starting logging call it themselves.
  void filtersChanged();

  /// isTextRead for one module, each severity's answer kept until the
  /// filters change: asking costs two atomic loads while they do not (the
  /// full question takes the filter table's lock and walks the filters).
  /// Any thread; for a module's log lines asked about on every request.
  class TextReadChecks
  {
  public:
    /// `module` must outlive the object (a literal, as a rule).
    explicit TextReadChecks(const char* module) : m_module(module) {}
    TextReadChecks(const TextReadChecks&) = delete;
    TextReadChecks& operator=(const TextReadChecks&) = delete;

    [[nodiscard]] bool isTextRead(Severity severity) const;

  private:
    const char* m_module;
    /// Per severity: the filters' change count when the answer was found,
    /// shifted left by one, with the answer in the lowest bit; 0 before the
    /// first question.
    mutable std::array<std::atomic<uint64_t>, FATAL + 1> m_answers{};
  };

  /// While one lives on a thread, what that thread logs belongs to a try
  /// whose failure is expected and handled by the caller (a port tried and
  /// passed over for the next): the messages are logged as ever, and
  /// `isTrying` lets a filter that looks for the reason of a failure (the
  /// program's console line) pass them over. Scopes nest.
  class TryScope
  {
  public:
    TryScope();
    ~TryScope();
    TryScope(const TryScope&) = delete;
    TryScope& operator=(const TryScope&) = delete;
  };

  /// Whether the calling thread is inside a TryScope.
  [[nodiscard]] bool isTrying();

  /// Inserts a filter at its priority, after those of the same priority.
  void addFilter(const std::shared_ptr<Filter>& filter);
  /// Wraps `fn` in a LambdaFilter of that priority, inserts and returns it.
  std::shared_ptr<Filter> addFilter(const std::function<bool(Message&)>& fn, float priority);
  /// Removes the first entry, in priority order, that holds this filter
  /// object; false when none does.
  bool removeFilter(const std::shared_ptr<Filter>& filter);
  /// A copy of the whole table.
  Filters filters();

  /// The first installed filter, in priority order, that is a `T` (a
  /// subclass counts), or null.
  template <typename T>
  std::shared_ptr<T> findFilter()
  {
    for (const auto& entry : filters())
    {
      if (auto found = std::dynamic_pointer_cast<T>(entry.second))
        return found;
    }
    return nullptr;
  }
}

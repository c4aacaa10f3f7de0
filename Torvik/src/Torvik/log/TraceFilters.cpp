// Torvik/log/TraceFilters.cpp - the severity, duplicate, Qt I/O device and
// function filters.
#include <Torvik/log/DuplicateFilter.hpp>
#include <Torvik/log/LambdaFilter.hpp>
#include <Torvik/log/QIODeviceFilter.hpp>
#include <Torvik/log/SeverityFilter.hpp>

#include <Torvik/log/TraceMessage.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QIODevice>
#include <QtCore/QPointer>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace Torvik::Trace
{
  // ---------------------------------------------------------------- SeverityFilter

  class SeverityFilter::D
  {
  public:
    std::atomic<int> minimumSeverity{INFO};
    // Guards the verbose set, which the server may change while others log.
    mutable std::shared_mutex verboseLock;
    std::set<QByteArray> verboseModules;
  };

  SeverityFilter::SeverityFilter() : Filter(1000.0f), m_d(std::make_unique<D>()) {}

  SeverityFilter::SeverityFilter(const SeverityFilter& other) : Filter(other.priority()), m_d(std::make_unique<D>())
  {
    m_d->minimumSeverity.store(other.m_d->minimumSeverity.load());
    std::shared_lock lock(other.m_d->verboseLock);
    m_d->verboseModules = other.m_d->verboseModules;
  }

  SeverityFilter::SeverityFilter(SeverityFilter&& other) : SeverityFilter(static_cast<const SeverityFilter&>(other))
  {
    // The source stays usable: the filter table may still hold it.
  }

  SeverityFilter::~SeverityFilter() = default;

  bool SeverityFilter::trace(Message& message)
  {
    if (message.severity >= m_d->minimumSeverity.load(std::memory_order_relaxed))
      return false;
    if (message.module.isEmpty())
      return true;
    std::shared_lock lock(m_d->verboseLock);
    return m_d->verboseModules.count(message.module) == 0;
  }

  Filter::BeforeText SeverityFilter::beforeText(Severity severity, const char* module) const
  {
    if (severity >= m_d->minimumSeverity.load(std::memory_order_relaxed))
      return BeforeText::PassesUnread;
    if (!module || !*module)
      return BeforeText::ConsumesUnread;
    std::shared_lock lock(m_d->verboseLock);
    return m_d->verboseModules.count(QByteArray::fromRawData(module, qsizetype(std::strlen(module)))) == 0
             ? BeforeText::ConsumesUnread
             : BeforeText::PassesUnread;
  }

  Severity SeverityFilter::minimumSeverityLevel() const { return static_cast<Severity>(m_d->minimumSeverity.load()); }

  void SeverityFilter::setMinimumSeverityLevel(Severity severity)
  {
    m_d->minimumSeverity.store(severity);
    filtersChanged();
  }

  void SeverityFilter::setVerboseModule(const QByteArray& module, bool on)
  {
    std::unique_lock lock(m_d->verboseLock);
    if (on)
      m_d->verboseModules.insert(module);
    else
      m_d->verboseModules.erase(module);
    lock.unlock();
    filtersChanged();
  }

  void SeverityFilter::setVerboseModules(std::set<QByteArray> modules)
  {
    std::unique_lock lock(m_d->verboseLock);
    m_d->verboseModules = std::move(modules);
    lock.unlock();
    filtersChanged();
  }

  const std::set<QByteArray>& SeverityFilter::verboseModules() const { return m_d->verboseModules; }

  bool SeverityFilter::isVerbose(const QByteArray& module) const
  {
    if (m_d->minimumSeverity.load() == DEBUG || module.isEmpty())
      return true;
    std::shared_lock lock(m_d->verboseLock);
    return m_d->verboseModules.count(module) != 0;
  }

  // --------------------------------------------------------------- DuplicateFilter

  class DuplicateFilter::D
  {
  public:
    Torvik::Mutex mutex;
    // The last message that passed; none at first, so the first one passes.
    std::optional<Message> last;
  };

  DuplicateFilter::DuplicateFilter() : Filter(1001.0f), m_d(std::make_unique<D>()) {}

  DuplicateFilter::~DuplicateFilter() = default;

  bool DuplicateFilter::trace(Message& message)
  {
    Guard guard(m_d->mutex);
    const std::optional<Message>& last = m_d->last;
    if (last && last->severity == message.severity && last->module == message.module && last->text == message.text)
      return true;
    m_d->last = message;
    return false;
  }

  // ------------------------------------------------------------------ LambdaFilter

  LambdaFilter::LambdaFilter(std::function<bool(Message&)> fn, float priority) : Filter(priority), m_fn(std::move(fn))
  {
  }

  LambdaFilter::~LambdaFilter() = default;

  bool LambdaFilter::trace(Message& message) { return m_fn(message); }

  // --------------------------------------------------------------- QIODeviceFilter

  // Shared by a filter and its copies, so that the device is deleted once.
  class QIODeviceFilter::D
  {
  public:
    explicit D(QIODevice* d) : device(d) {}

    ~D()
    {
      // Owned only when nobody else is: a device with a QObject parent ends
      // with its parent.
      if (device && !device->parent())
        delete device.data();
    }

    QPointer<QIODevice> device;
    // Qt's devices are not safe for concurrent writes; filters run on many
    // threads at once.
    Torvik::Mutex writeMutex;
  };

  QIODeviceFilter::QIODeviceFilter(QIODevice* device) : Filter(2000.0f), m_d(std::make_shared<D>(device)) {}

  QIODeviceFilter::QIODeviceFilter(const QIODeviceFilter& other) : Filter(other.priority()), m_d(other.m_d) {}

  QIODeviceFilter::~QIODeviceFilter() = default;

  bool QIODeviceFilter::trace(Message& message)
  {
    Guard guard(m_d->writeMutex);
    QIODevice* device = m_d->device.data();
    // A device that is open but not writable is skipped too: Qt would warn
    // about the write, and that warning would come back into the filters.
    if (!device || !device->isOpen() || !device->isWritable())
      return false;

    QByteArray line = severityText(message.severity);
    line += ": ";
    if (!message.module.isEmpty())
    {
      line += message.module;
      line += ": ";
    }
    line += message.text.toUtf8();
    line += '\n';
    device->write(line);
    return false;
  }

  namespace
  {
    thread_local int t_tryDepth = 0;
  }

  TryScope::TryScope() { ++t_tryDepth; }
  TryScope::~TryScope() { --t_tryDepth; }
  bool isTrying() { return t_tryDepth > 0; }
}

// Torvik/log/SeverityFilter.hpp - drops messages below a minimum severity.
#pragma once

#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>

#include <QtCore/QByteArray>

#include <memory>
#include <set>

namespace Torvik::Trace
{
  /// Priority 1000. A message of at least the minimum severity (default INFO)
  /// passes; below it only messages of a verbose module pass, all others are
  /// consumed. The minimum and the verbose set may be changed while other
  /// threads log.
  class SeverityFilter : public Filter
  {
  public:
    SeverityFilter();
    SeverityFilter(const SeverityFilter& other);
    SeverityFilter(SeverityFilter&& other);
    ~SeverityFilter() override;

    bool trace(Message& message) override;
    BeforeText beforeText(Severity severity, const char* module) const override;

    Severity minimumSeverityLevel() const;
    void setMinimumSeverityLevel(Severity severity);

    /// Adds `module` to the verbose set (`on`) or removes it.
    void setVerboseModule(const QByteArray& module, bool on);
    void setVerboseModules(std::set<QByteArray> modules);
    /// The verbose set. The reference must not be used while another thread
    /// changes the set.
    const std::set<QByteArray>& verboseModules() const;

    /// True when the minimum is DEBUG, the module name is empty, or the
    /// module is in the verbose set.
    bool isVerbose(const QByteArray& module) const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}

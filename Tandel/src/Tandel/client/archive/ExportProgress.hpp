// Tandel/client/archive/ExportProgress.hpp - the course of one document export, shared
// by whoever asked for it and the export request that moves it forward.
// Observers read the attributes "progress", "status" and "message" or listen
// to their changes.
#pragma once

#include <Tandel/base/EngineNames.hpp>

#include <Attrix/Node.hpp>

#include <QtCore/QString>

#include <memory>

namespace Tandel
{
  class ExportProgress : public Attrix::Node
  {
  public:
    using State = ExportProgressState;

    ExportProgress();
    ~ExportProgress() override;

    [[nodiscard]] State status() const;
    [[nodiscard]] QString message() const;
    /// The fraction of the asset bytes copied so far, 0 to 1.
    [[nodiscard]] float progress() const;

    /// The status is "export_success".
    [[nodiscard]] bool succeeded() const;
    /// "export_failed" or "export_failed_no_space".
    [[nodiscard]] bool failed() const;
    /// One of the three final states.
    [[nodiscard]] bool finished() const;

    /// Written on the user layer by the export request.
    void setStatus(State state, const QString& message = QString());
    void setProgress(float fraction);

  private:
    class D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Tandel

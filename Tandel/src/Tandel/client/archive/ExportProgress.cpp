// Tandel/client/archive/ExportProgress.cpp - the export progress node.
#include <Tandel/client/archive/ExportProgress.hpp>

#include <Attrix/AttributeEnumT.hpp>
#include <Attrix/AttributeT.hpp>

ATTRIX_ENUM_TYPE_NAME(Tandel::ExportProgressState, "ExportProgress::State")

namespace Tandel
{
  // Holds the three attributes, which register on the node under the names observers use. A new
  // export starts at 0 with an empty message, waiting for its JSON.
  class ExportProgress::D
  {
  public:
    explicit D(ExportProgress* node)
      : progress(node, "progress", 0.0f),
        status(node, "status", State::WaitingForJson, &exportProgressStateEnumNames()),
        message(node, "message", QString())
    {
    }

    Attrix::AttributeT<float> progress;
    Attrix::AttributeT<State> status;
    Attrix::AttributeT<QString> message;
  };

  ExportProgress::ExportProgress() : m_d(std::make_unique<D>(this)) {}
  ExportProgress::~ExportProgress() = default;

  ExportProgress::State ExportProgress::status() const { return *m_d->status; }
  QString ExportProgress::message() const { return *m_d->message; }
  float ExportProgress::progress() const { return *m_d->progress; }

  bool ExportProgress::succeeded() const { return status() == State::Success; }

  // Lack of space has its own state but counts as a failure, so finished() covers it too.
  bool ExportProgress::failed() const { return status() == State::Failed || status() == State::FailedNoSpace; }

  bool ExportProgress::finished() const { return succeeded() || failed(); }

  void ExportProgress::setStatus(State state, const QString& message)
  {
    // The message is set before the status, so an observer that reacts to the new status already
    // reads the matching text. Leaving the argument out clears an older message.
    m_d->message.setValue(message, Attrix::Attribute::USER);
    m_d->status.setValue(state, Attrix::Attribute::USER);
  }

  // Stored as given; the caller keeps it between 0 and 1.
  void ExportProgress::setProgress(float fraction) { m_d->progress.setValue(fraction, Attrix::Attribute::USER); }
} // namespace Tandel

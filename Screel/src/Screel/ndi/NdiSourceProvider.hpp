// Screel/ndi/NdiSourceProvider.hpp - the NDI sources visible on the network,
// listed for the capture monitor, and the one-time set-up of NDI input.
#pragma once

#include <Screel/capture/VideoCaptureMonitor.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

namespace Screel
{
  class NdiRuntime;

  class NdiSourceProvider : public VideoCaptureMonitor::SourceProvider
  {
  public:
    ~NdiSourceProvider() override;

    /// Empty without a runtime or when the runtime makes no finder (logged).
    /// `groups` empty: the runtime's default groups.
    static std::shared_ptr<NdiSourceProvider> create(std::shared_ptr<NdiRuntime> runtime, const QString& groups);

    /// "ndi://" + name per named source, size 0 x 0, in the runtime's order.
    QList<VideoCaptureMonitor::VideoSource> poll() override;

    static const char* deviceScheme();
    /// The source name of an "ndi://" device string; empty for any other.
    static QString sourceNameFromDevice(const QByteArray& device);

  private:
    NdiSourceProvider() = default;

    std::shared_ptr<NdiRuntime> m_runtime;
    void* m_finder = nullptr;
    QByteArray m_groups;
  };

  /// Registers the "ndi" back end and the NDI source provider with the
  /// capture monitor, until that has once succeeded or no runtime was found.
  /// Any thread.
  void initNdiInput(const QString& groups);
}

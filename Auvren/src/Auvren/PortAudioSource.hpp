// Auvren/PortAudioSource.hpp - captures a PortAudio input device into the network.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <memory>
#include <string>
#include <vector>

class QString;

namespace Auvren
{
  class ModuleBufferPlayer;

  /// One device as PortAudio reports it: "label (hw:N,M)" gives card N and the label.
  struct SourceInfo
  {
    QByteArray name;
    int card = -1;
    QByteArray label;
  };

  class PortAudioSource
  {
  public:
    enum OpenResult
    {
      Capturing = 0,
      InitialiseFailed = 1,
      NoSuchDevice = 2,
      NoInputChannels = 3,
      OpenFailed = 4,
      StartFailed = 5,
    };

    explicit PortAudioSource(const std::string& name);
    explicit PortAudioSource(const QByteArray& name);
    explicit PortAudioSource(const QString& name);
    explicit PortAudioSource(const char* name);
    ~PortAudioSource();
    PortAudioSource(const PortAudioSource&) = delete;
    PortAudioSource& operator=(const PortAudioSource&) = delete;

    /// The player the capture callback feeds, for adding to the network.
    std::shared_ptr<ModuleBufferPlayer> module() const;
    std::vector<SourceInfo> sources(std::string* error = nullptr);
    QList<SourceInfo> sources(QString* error);
    /// Sets the player's channel count before the stream starts; the player
    /// must not be in the network yet (its buffers are resized), or it is
    /// taken out and queued again by the caller.
    OpenResult open(const std::string& device, std::string* error = nullptr);
    OpenResult open(const QString& device, QString* error = nullptr);
    void close();

    /// Splits a device name of the form "label (hw:N,M)".
    static SourceInfo parseDeviceName(const QByteArray& name);

  private:
    struct D;
    std::unique_ptr<D> m_d;
  };
}

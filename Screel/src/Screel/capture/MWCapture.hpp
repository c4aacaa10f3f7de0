// Screel/capture/MWCapture.hpp - Magewell capture cards: recognising their
// inputs and reporting their signal, through `MWCaptureApi`.
//
// Every call into the api is made under one process-wide mutex.
#pragma once

#include <memory>

namespace Screel
{
  class MWCaptureApi;
  class Source;
  struct AudioInput;
  struct VideoInput;

  class MWCapture
  {
  public:
    ~MWCapture();
    MWCapture(const MWCapture&) = delete;
    MWCapture& operator=(const MWCapture&) = delete;

    /// The process's instance, created (starting the api and, once per
    /// process and api, logging the cards) when nobody holds one.
    static std::shared_ptr<MWCapture> instance();

    /// Sets `magewellPath` of an input whose channel opens and reads.
    void identify(VideoInput& video);
    std::unique_ptr<Source> createSource(const VideoInput& video, const AudioInput& audio);

  private:
    friend class MWCaptureSource;
    explicit MWCapture(std::shared_ptr<MWCaptureApi> api);

    std::shared_ptr<MWCaptureApi> m_api;
  };
}

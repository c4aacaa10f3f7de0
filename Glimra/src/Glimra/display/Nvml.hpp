// Glimra/display/Nvml.hpp - GPU monitoring through the GPU vendor's
// management library, loaded at run time: one query per GPU samples the
// PCIe receive throughput and the GPU and memory utilisation on a thread of
// its own, keeps the peaks until taken, describes the board once and logs
// every critical GPU error event. A missing library or entry point switches
// the features that need it off.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <memory>

struct nvmlDevice_st;

namespace Glimra
{
  class Nvml
  {
  public:
    class DeviceQuery
    {
    public:
      struct Sample
      {
        /// PCIe receive throughput in KB/s.
        uint32_t pcieRxKBps = 0;
        /// 0 to 1.
        float gpuUtilization = 0.0f;
        float memoryUtilization = 0.0f;
      };

      /// Starts the sampling thread; a thread that cannot start raises
      /// std::system_error.
      DeviceQuery(std::shared_ptr<Nvml> nvml, nvmlDevice_st* device, int gpuNumber);
      /// Stops the thread and returns once it has ended.
      ~DeviceQuery();
      DeviceQuery(const DeviceQuery&) = delete;
      DeviceQuery& operator=(const DeviceQuery&) = delete;

      /// The peaks since the last take (the values stay; the next pass
      /// replaces them instead of merging).
      Sample takePeakSample();

    private:
      struct D;
      std::unique_ptr<D> d;
    };

    ~Nvml();
    Nvml(const Nvml&) = delete;
    Nvml& operator=(const Nvml&) = delete;

    /// The live instance, loading the library when there is none.
    static std::shared_ptr<Nvml> instance();
    static std::weak_ptr<Nvml> weakInstance();

    /// A running query of the GPU at `pciBusId`; null when the library or
    /// its lookup is missing or the bus id is unknown.
    std::shared_ptr<DeviceQuery> createDeviceQueryThread(const QByteArray& pciBusId, int gpuNumber) const;

    /// The library loaded by the next instance; "libnvidia-ml.so.1" unless set.
    static QString libraryName();
    static void setLibraryName(const QString& name);
    /// The pause between sampling passes of the next queries, in ms; a failed
    /// throughput query waits 40 of them. 100 unless set.
    static int samplePauseMs();
    static void setSamplePauseMs(int ms);

  private:
    Nvml();
    struct D;
    std::unique_ptr<D> d;
  };
} // namespace Glimra

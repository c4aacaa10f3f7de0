/*
 * Loads the GPU management library at run time, resolves its entry points into function pointers
 * and samples each queried GPU on a thread of its own. A query is created only through the live
 * process-wide instance and holds shared ownership of it, so the library is shut down only after
 * the last query has gone. The sampling thread merges its readings into one sample under a mutex,
 * and the owner takes the peaks from there. Dropping a query clears the running flag, wakes the
 * thread and joins it. Any entry point may be null and is tested before use.
 */
#include <Glimra/display/Nvml.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/WeakSingleton.hpp>

#include <QtCore/QLibrary>
#include <QtCore/QMutex>
#include <QtCore/QStringList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

struct nvmlEventSet_st;

namespace Glimra
{
  namespace
  {
    constexpr int nvmlSuccess = 0;
    constexpr int nvmlNotSupported = 3;
    constexpr unsigned long long nvmlXidCriticalError = 8;
    constexpr int nvmlPcieReceive = 1;
    // Counts failures in a row. With the default pause of 100 ms each of the first ten waits 40 x
    // 100 ms = 4 s, so a query gives up on the eleventh after about 40 s.
    constexpr int nvmlFailuresToStop = 11;
    constexpr int nvmlFailurePauses = 40;
    constexpr unsigned nvmlTextSize = 256;

    // Filled in by the library, so field order and types must match its own record. Both values
    // are percentages; run() divides them by 100.
    struct NvmlUtilization
    {
      unsigned gpu;
      unsigned memory;
    };

    // The record that nvmlEventSetWait_v2 writes; its layout must stay that of the library, or the
    // call would write over the wrong fields.
    struct NvmlEventData
    {
      nvmlDevice_st* device;
      unsigned long long eventType;
      unsigned long long eventData;
      unsigned gpuInstanceId;
      unsigned computeInstanceId;
    };

    constinit Torvik::WeakSingleton<Nvml> s_nvmlInstance;
    // Guards the library name, since a QString cannot be read while another thread assigns it. The
    // pause is a plain integer and needs only the atomic.
    std::mutex s_nvmlSettingsMutex;
    QString s_nvmlLibraryName = QStringLiteral("libnvidia-ml.so.1");
    std::atomic<int> s_nvmlPauseMs{100};
  } // namespace

  // Every pointer stays null when the library or that entry point is missing, which is how a
  // feature is switched off.
  struct Nvml::D
  {
    QLibrary library;
    int (*init)() = nullptr;
    int (*shutdown)() = nullptr;
    int (*getCount)(unsigned*) = nullptr;
    int (*getHandleByPciBusId)(const char*, nvmlDevice_st**) = nullptr;
    int (*getPcieThroughput)(nvmlDevice_st*, int, unsigned*) = nullptr;
    int (*getPciInfo)(nvmlDevice_st*, void*) = nullptr;
    int (*getUtilizationRates)(nvmlDevice_st*, NvmlUtilization*) = nullptr;
    int (*eventSetCreate)(nvmlEventSet_st**) = nullptr;
    int (*registerEvents)(nvmlDevice_st*, unsigned long long, nvmlEventSet_st*) = nullptr;
    int (*eventSetWait)(nvmlEventSet_st*, NvmlEventData*, unsigned) = nullptr;
    int (*eventSetFree)(nvmlEventSet_st*) = nullptr;
    int (*getBoardPartNumber)(nvmlDevice_st*, char*, unsigned) = nullptr;
    int (*getFanSpeed)(nvmlDevice_st*, unsigned*) = nullptr;
    int (*getUUID)(nvmlDevice_st*, char*, unsigned) = nullptr;
    int (*getTemperature)(nvmlDevice_st*, int, unsigned*) = nullptr;
    int (*getSerial)(nvmlDevice_st*, char*, unsigned) = nullptr;
    int (*getName)(nvmlDevice_st*, char*, unsigned) = nullptr;
    int (*getIndex)(nvmlDevice_st*, unsigned*) = nullptr;

    // A missing entry point costs only a warning; the remaining ones are still resolved, so an
    // older driver keeps the features it has.
    template <typename F>
    void resolve(F& f, const char* name)
    {
      f = reinterpret_cast<F>(library.resolve(name));
      if (!f)
        Torvik::Trace::warning("%s: %s not found - Nvidia driver might be too old", qPrintable(library.fileName()),
                               name);
    }
  };

  Nvml::Nvml() : d(std::make_unique<D>())
  {
    d->library.setFileName(libraryName());
    if (!d->library.load())
    {
      Torvik::Trace::debug("Failed to load %s: %s", qPrintable(d->library.fileName()),
                           qPrintable(d->library.errorString()));
      // The object still exists with null pointers: createDeviceQueryThread() then returns null
      // and the destructor calls nothing.
      return;
    }
    d->resolve(d->init, "nvmlInit_v2");
    d->resolve(d->shutdown, "nvmlShutdown");
    d->resolve(d->getCount, "nvmlDeviceGetCount_v2");
    d->resolve(d->getHandleByPciBusId, "nvmlDeviceGetHandleByPciBusId_v2");
    d->resolve(d->getPcieThroughput, "nvmlDeviceGetPcieThroughput");
    d->resolve(d->getPciInfo, "nvmlDeviceGetPciInfo_v3");
    d->resolve(d->getUtilizationRates, "nvmlDeviceGetUtilizationRates");
    d->resolve(d->eventSetCreate, "nvmlEventSetCreate");
    d->resolve(d->registerEvents, "nvmlDeviceRegisterEvents");
    d->resolve(d->eventSetWait, "nvmlEventSetWait_v2");
    d->resolve(d->eventSetFree, "nvmlEventSetFree");
    d->resolve(d->getBoardPartNumber, "nvmlDeviceGetBoardPartNumber");
    d->resolve(d->getFanSpeed, "nvmlDeviceGetFanSpeed");
    d->resolve(d->getUUID, "nvmlDeviceGetUUID");
    d->resolve(d->getTemperature, "nvmlDeviceGetTemperature");
    d->resolve(d->getSerial, "nvmlDeviceGetSerial");
    d->resolve(d->getName, "nvmlDeviceGetName");
    d->resolve(d->getIndex, "nvmlDeviceGetIndex");
    if (d->init)
      d->init();
  }

  Nvml::~Nvml()
  {
    if (d->shutdown)
      d->shutdown();
    // The library stays mapped: a thread of the process may still return
    // through its code, and loading it again is then cheap.
  }

  std::shared_ptr<Nvml> Nvml::instance()
  {
    // The constructor is private, so std::make_shared could not reach it; the lambda can, being
    // inside a member function.
    return s_nvmlInstance.instance([] { return std::shared_ptr<Nvml>(new Nvml); });
  }

  std::weak_ptr<Nvml> Nvml::weakInstance() { return s_nvmlInstance.weakInstance(); }

  QString Nvml::libraryName()
  {
    std::lock_guard lock(s_nvmlSettingsMutex);
    return s_nvmlLibraryName;
  }

  void Nvml::setLibraryName(const QString& name)
  {
    std::lock_guard lock(s_nvmlSettingsMutex);
    s_nvmlLibraryName = name;
  }

  int Nvml::samplePauseMs() { return s_nvmlPauseMs.load(); }
  // Negative values become 0. Running queries keep the pause they copied when they were
  // constructed.
  void Nvml::setSamplePauseMs(int ms) { s_nvmlPauseMs.store(std::max(0, ms)); }

  std::shared_ptr<Nvml::DeviceQuery> Nvml::createDeviceQueryThread(const QByteArray& pciBusId, int gpuNumber) const
  {
    if (!d->getHandleByPciBusId)
      return nullptr;
    nvmlDevice_st* device = nullptr;
    if (d->getHandleByPciBusId(pciBusId.constData(), &device) != nvmlSuccess)
      return nullptr;
    // This const method has only a raw this, so the owning pointer comes from the singleton. The
    // query keeps it, which holds the library initialised while its thread makes calls.
    std::shared_ptr<Nvml> self = weakInstance().lock();
    if (!self || self.get() != this)
      return nullptr; // only the live process-wide instance hands out queries
    return std::make_shared<DeviceQuery>(std::move(self), device, gpuNumber);
  }

  // State shared by the sampling thread and the owner of the query. The mutex guards sample and
  // samplePresent; the fields set before the thread starts are not changed afterwards.
  struct Nvml::DeviceQuery::D
  {
    std::shared_ptr<Nvml> nvml;
    nvmlDevice_st* device = nullptr;
    int gpuNumber = 0;
    QMutex mutex;
    Sample sample;
    bool samplePresent = false;
    std::thread thread;
    std::atomic<bool> running{true};
    // Wakes a pause early when the query is dropped.
    std::mutex pauseMutex;
    std::condition_variable pauseWake;
    int pauseMs = 100;

    const Nvml::D& api() const { return *nvml->d; }

    // Waits steps times pauseMs, or less once running is false. The product is taken in 64 bits so
    // that a large pause times 40 cannot overflow an int.
    void pause(int steps)
    {
      std::unique_lock lock(pauseMutex);
      pauseWake.wait_for(lock, std::chrono::milliseconds(int64_t(pauseMs) * steps), [&] { return !running.load(); });
    }

    QString text(int (*f)(nvmlDevice_st*, char*, unsigned)) const
    {
      char buffer[nvmlTextSize] = {};
      if (!f || f(device, buffer, nvmlTextSize) != nvmlSuccess)
        return QString();
      buffer[nvmlTextSize - 1] = 0;
      return QString::fromUtf8(buffer);
    }

    // Read afresh at each call, so an error line shows the fan and temperature at that moment. A
    // reading that fails is left out instead of being shown as zero.
    QStringList dynamicFacts() const
    {
      QStringList facts;
      unsigned value = 0;
      if (api().getFanSpeed && api().getFanSpeed(device, &value) == nvmlSuccess)
        facts << QStringLiteral("Fan %1%").arg(value);
      if (api().getTemperature && api().getTemperature(device, 0, &value) == nvmlSuccess)
        facts << QStringLiteral("Temperature %1 C").arg(value);
      return facts;
    }

    void run();
  };

  Nvml::DeviceQuery::DeviceQuery(std::shared_ptr<Nvml> nvml, nvmlDevice_st* device, int gpuNumber)
    : d(std::make_unique<D>())
  {
    d->nvml = std::move(nvml);
    d->device = device;
    d->gpuNumber = gpuNumber;
    d->pauseMs = samplePauseMs();
    // Must come last: run() reads the fields assigned above as soon as the thread starts.
    d->thread = std::thread([this] { d->run(); });
  }

  Nvml::DeviceQuery::~DeviceQuery()
  {
    {
      // The flag changes under the mutex of the pause. Otherwise the store and the notification
      // could both fall between the thread's test of the flag and its sleep, and the join would
      // wait out the whole pause.
      std::lock_guard lock(d->pauseMutex);
      d->running.store(false);
    }
    d->pauseWake.notify_all();
    if (d->thread.joinable())
      d->thread.join();
  }

  Nvml::DeviceQuery::Sample Nvml::DeviceQuery::takePeakSample()
  {
    QMutexLocker lock(&d->mutex);
    // Only the flag is cleared, so a second take before the next pass returns the same values.
    // Before the first pass the sample is all zeros.
    d->samplePresent = false;
    return d->sample;
  }

  void Nvml::DeviceQuery::D::run()
  {
    const Nvml::D& nv = api();
    const QString gpuText = QStringLiteral("GPU %1").arg(gpuNumber);
    QStringList staticFacts;
    for (const auto& [f, label] :
         {std::pair{nv.getSerial, "SN %1"}, std::pair{nv.getBoardPartNumber, "Board part number %1"},
          std::pair{nv.getUUID, "UUID %1"}})
    {
      char buffer[nvmlTextSize] = {};
      if (f && f(device, buffer, nvmlTextSize) == nvmlSuccess)
      {
        buffer[nvmlTextSize - 1] = 0;
        staticFacts << QString::fromLatin1(label).arg(QString::fromUtf8(buffer));
      }
    }
    const QStringList facts = staticFacts + dynamicFacts();
    const QString description = facts.isEmpty() ? gpuText : gpuText + QStringLiteral(": ") + facts.join(", ");
    Torvik::Trace::info("%s", qPrintable(description));

    nvmlEventSet_st* eventSet = nullptr;
    if (nv.eventSetCreate && nv.registerEvents && nv.eventSetWait && nv.eventSetFree &&
        nv.eventSetCreate(&eventSet) == nvmlSuccess && eventSet)
    {
      // An unsupported registration keeps the set; the first poll in the loop then decides whether
      // events stay on. Any other failure frees the set here and nulls it, so that it is not freed
      // again at the end.
      const int r = nv.registerEvents(device, nvmlXidCriticalError, eventSet);
      if (r != nvmlSuccess && r != nvmlNotSupported)
      {
        Torvik::Trace::error("Failed to monitor Xid errors on %s [error code %d]", qPrintable(gpuText), r);
        nv.eventSetFree(eventSet);
        eventSet = nullptr;
      }
    }
    // Both entry points are required: without either the loop never starts, not even for events,
    // and control falls through to the release of the event set.
    if (!nv.getPcieThroughput || !nv.getUtilizationRates)
      running.store(false);

    // Each source is switched off for good once the device reports it as unsupported; the thread
    // ends when none is left.
    bool pcieOn = true, utilizationOn = true, eventsOn = eventSet != nullptr;
    int failures = 0;
    while (running.load())
    {
      if (!pcieOn && !utilizationOn && !eventsOn)
      {
        running.store(false);
        break;
      }
      unsigned throughput = 0;
      if (pcieOn)
      {
        const int r = nv.getPcieThroughput(device, nvmlPcieReceive, &throughput);
        if (r == nvmlNotSupported)
        {
          pcieOn = false;
          throughput = 0;
          failures = 0;
        }
        else if (r != nvmlSuccess)
        {
          Torvik::Trace::warning("Failed to monitor PCIe throughput on %s [error code %d]", qPrintable(gpuText), r);
          if (++failures >= nvmlFailuresToStop)
            break;
          // A failed pass skips utilisation, merging and events, so it leaves the current peaks
          // untouched.
          pause(nvmlFailurePauses);
          continue;
        }
        else
          failures = 0;
      }
      float gpu = 0.0f, memory = 0.0f;
      if (utilizationOn)
      {
        // Failures here are not counted: the pass merges zeros, which cannot lower a peak, and the
        // next pass asks again.
        NvmlUtilization u{0, 0};
        const int r = nv.getUtilizationRates(device, &u);
        if (r == nvmlNotSupported)
          utilizationOn = false;
        else if (r == nvmlSuccess)
        {
          gpu = float(u.gpu) / 100.0f;
          memory = float(u.memory) / 100.0f;
        }
      }
      {
        QMutexLocker lock(&mutex);
        // The first pass after a take replaces the old peaks, later ones raise them. Passes of 300
        // and 200 KB/s leave 300; after a take, a pass of 150 gives 150.
        if (!samplePresent)
        {
          sample = Sample{throughput, gpu, memory};
          samplePresent = true;
        }
        else
        {
          sample.pcieRxKBps = std::max(sample.pcieRxKBps, uint32_t(throughput));
          sample.gpuUtilization = std::max(sample.gpuUtilization, gpu);
          sample.memoryUtilization = std::max(sample.memoryUtilization, memory);
        }
      }
      if (eventsOn)
      {
        // A timeout of 0 polls without blocking, so waiting for events does not delay sampling. At
        // most one event is logged per pass.
        NvmlEventData event{};
        const int r = nv.eventSetWait(eventSet, &event, 0);
        if (r == nvmlNotSupported)
          eventsOn = false;
        else if (r == nvmlSuccess)
          Torvik::Trace::error("Nvidia GPU Xid error %llu on %s", event.eventData,
                               qPrintable((QStringList{gpuText} + staticFacts + dynamicFacts()).join(", ")));
      }
      // The calls may answer at once; a pause keeps a query from taking a
      // whole core.
      pause(1);
    }
    // Reached from every way out of the loop. The destructor joins this thread before the shared
    // library object is released, so the set is freed before shutdown.
    if (eventSet)
      nv.eventSetFree(eventSet);
  }
} // namespace Glimra

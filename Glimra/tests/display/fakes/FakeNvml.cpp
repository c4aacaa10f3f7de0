// A stand-in for the GPU management library with the entry points the
// monitoring code resolves. Its answers are set, and its calls counted,
// through fakeNvmlSet / fakeNvmlGet, which a test resolves from the same
// loaded library. Built with FAKE_NVML_WITHOUT_THROUGHPUT it lacks the
// throughput entry point, as an old driver would.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace
{
  // Held for one map access at a time and not recursive, so code that holds it must not call the
  // helpers below.
  std::mutex s_fakeMutex;
  // Settings and call counters share this map. A missing key reads as 0, which the result keys
  // take as success, so an empty map describes a healthy device.
  std::map<std::string, long long> s_fakeValues;

  long long fakeValue(const char* key)
  {
    std::lock_guard lock(s_fakeMutex);
    auto it = s_fakeValues.find(key);
    return it == s_fakeValues.end() ? 0 : it->second;
  }

  void fakeCount(const char* key)
  {
    std::lock_guard lock(s_fakeMutex);
    ++s_fakeValues[key];
  }

  // Takes one from a counter that is above 0; true when it did.
  [[maybe_unused]] bool fakeTake(const char* key)
  {
    // Test and decrement happen under one lock, so two callers cannot take the same last unit.
    std::lock_guard lock(s_fakeMutex);
    long long& v = s_fakeValues[key];
    if (v <= 0)
      return false;
    --v;
    return true;
  }

  // On a non-zero result the buffer stays untouched. Otherwise the text is cut to fit size and
  // terminated.
  int fakeText(const char* resultKey, const char* text, char* out, unsigned size)
  {
    const int r = int(fakeValue(resultKey));
    if (r == 0)
      std::snprintf(out, size, "%s", text);
    return r;
  }

  // Only the addresses of these two are used, as opaque handles.
  int s_fakeDevice = 0;
  int s_fakeEventSet = 0;

  struct FakeUtilization
  {
    unsigned gpu;
    unsigned memory;
  };

  // The caller passes its own struct by pointer, so the order and types of the members must match
  // the layout it was built with.
  struct FakeEventData
  {
    void* device;
    unsigned long long eventType;
    unsigned long long eventData;
    unsigned gpuInstanceId;
    unsigned computeInstanceId;
  };
} // namespace

// C linkage keeps the names unmangled for lookup by plain name, and default visibility exports
// them even from a build that hides symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// Clears the counters along with the settings; both otherwise last as long as the library stays
// loaded.
FAKE_EXPORT void fakeNvmlReset()
{
  std::lock_guard lock(s_fakeMutex);
  s_fakeValues.clear();
}

FAKE_EXPORT void fakeNvmlSet(const char* key, long long value)
{
  std::lock_guard lock(s_fakeMutex);
  s_fakeValues[key] = value;
}

FAKE_EXPORT long long fakeNvmlGet(const char* key) { return fakeValue(key); }

FAKE_EXPORT int nvmlInit_v2()
{
  fakeCount("init");
  return 0;
}

FAKE_EXPORT int nvmlShutdown()
{
  fakeCount("shutdown");
  return 0;
}

FAKE_EXPORT int nvmlDeviceGetCount_v2(unsigned* count)
{
  *count = 1;
  return 0;
}

FAKE_EXPORT int nvmlDeviceGetHandleByPciBusId_v2(const char* busId, void** device)
{
  if (std::strcmp(busId, "00000000:01:00.0") != 0)
    return 6; // not found
  *device = &s_fakeDevice;
  return 0;
}

#ifndef FAKE_NVML_WITHOUT_THROUGHPUT
FAKE_EXPORT int nvmlDeviceGetPcieThroughput(void*, int counter, unsigned* value)
{
  // Counted before the checks, so refused and failed calls show up too.
  fakeCount("pcieCalls");
  if (counter != 1)
    return 2;
  // Temporary failures come before the lasting pcieResult: with pcieFailures at 2, two calls
  // return 999 and the third goes on.
  if (fakeTake("pcieFailures"))
    return 999;
  const int r = int(fakeValue("pcieResult"));
  if (r == 0)
    *value = unsigned(fakeValue("pcieValue"));
  return r;
}
#endif

FAKE_EXPORT int nvmlDeviceGetPciInfo_v3(void*, void*) { return 0; }

FAKE_EXPORT int nvmlDeviceGetUtilizationRates(void*, FakeUtilization* u)
{
  fakeCount("utilizationCalls");
  u->gpu = unsigned(fakeValue("gpu"));
  u->memory = unsigned(fakeValue("memory"));
  return 0;
}

FAKE_EXPORT int nvmlEventSetCreate(void** set)
{
  *set = &s_fakeEventSet;
  return 0;
}

FAKE_EXPORT int nvmlDeviceRegisterEvents(void*, unsigned long long types, void*)
{
  // Recorded even when registerResult makes the call fail, so a test can read the requested mask
  // either way.
  fakeNvmlSet("registeredTypes", (long long)types);
  return int(fakeValue("registerResult"));
}

FAKE_EXPORT int nvmlEventSetWait_v2(void*, FakeEventData* data, unsigned timeoutMs)
{
  fakeCount("waitCalls");
  // Only polling is served; a call that asks to wait is refused.
  if (timeoutMs != 0)
    return 2;
  const long long xid = fakeValue("xid");
  if (xid == 0)
    return 10; // timed out
  // An event is delivered once: after xid is cleared, the next poll times out until a test sets it
  // again.
  fakeNvmlSet("xid", 0);
  data->eventType = 8;
  data->eventData = (unsigned long long)xid;
  return 0;
}

FAKE_EXPORT int nvmlEventSetFree(void*)
{
  fakeCount("eventSetFree");
  return 0;
}

FAKE_EXPORT int nvmlDeviceGetBoardPartNumber(void*, char* out, unsigned size)
{
  // The four text queries share textResult, so one setting makes them all fail together.
  return fakeText("textResult", "900-2G500", out, size);
}

FAKE_EXPORT int nvmlDeviceGetFanSpeed(void*, unsigned* speed)
{
  const int r = int(fakeValue("fanResult"));
  if (r == 0)
    *speed = 40 + unsigned(fakeValue("fanStep"));
  // fanStep is added to a base of 40, so 5 reads as 45 and a test can make the reading change.
  return r;
}

FAKE_EXPORT int nvmlDeviceGetUUID(void*, char* out, unsigned size)
{
  return fakeText("textResult", "GPU-8a1e", out, size);
}

FAKE_EXPORT int nvmlDeviceGetTemperature(void*, int sensor, unsigned* value)
{
  if (sensor != 0)
    return 2;
  const int r = int(fakeValue("temperatureResult"));
  if (r == 0)
    *value = 55;
  return r;
}

FAKE_EXPORT int nvmlDeviceGetSerial(void*, char* out, unsigned size)
{
  return fakeText("textResult", "1320", out, size);
}

FAKE_EXPORT int nvmlDeviceGetName(void*, char* out, unsigned size)
{
  return fakeText("textResult", "Board", out, size);
}

FAKE_EXPORT int nvmlDeviceGetIndex(void*, unsigned* index)
{
  *index = 0;
  return 0;
}

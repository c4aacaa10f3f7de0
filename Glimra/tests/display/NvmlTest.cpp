/*
 * Runs the Nvml monitoring and its sampling thread against a fake library whose answers the tests
 * set and whose call counters they read. The fixture and Nvml load the same path, so the control
 * functions act on the library that the thread calls. Answers are normally set before the query is
 * created, because the thread starts calling at once. Tests then wait on a counter instead of
 * sleeping, and check counters, samples and log messages.
 */
#include <Glimra/display/Nvml.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QLibrary>

#include <gtest/gtest.h>

namespace
{
  using Glimra::Nvml;
  const QByteArray nvtBus = "00000000:01:00.0";

  // Loads the stand-in library for the test's own control calls, points the
  // monitoring at it and restores the settings afterwards.
  class NvmlTest : public ::testing::Test
  {
  protected:
    void SetUp() override { use(GLIMRA_FAKE_NVML, 1); }
    // May be called again to switch libraries, as the last test does. The three pointers are then
    // resolved anew.
    void use(const char* path, int pauseMs)
    {
      control.setFileName(path);
      ASSERT_TRUE(control.load()) << control.errorString().toStdString();
      reset = reinterpret_cast<void (*)()>(control.resolve("fakeNvmlReset"));
      set = reinterpret_cast<void (*)(const char*, long long)>(control.resolve("fakeNvmlSet"));
      get = reinterpret_cast<long long (*)(const char*)>(control.resolve("fakeNvmlGet"));
      ASSERT_TRUE(reset && set && get);
      // Destroying a QLibrary does not unload it, so counters and answers from an earlier test
      // could still be in place.
      reset();
      Nvml::setLibraryName(path);
      Nvml::setSamplePauseMs(pauseMs);
    }
    // Both settings are static in Nvml and would otherwise carry over into the next test of the
    // process.
    void TearDown() override
    {
      Nvml::setLibraryName("libnvidia-ml.so.1");
      Nvml::setSamplePauseMs(100);
    }
    // Asks for at least the count, since the thread keeps running and may pass the exact number
    // between two polls.
    bool waitFor(const char* key, long long atLeast)
    {
      return TestSupport::waitUntil([&] { return get(key) >= atLeast; });
    }

    QLibrary control;
    void (*reset)() = nullptr;
    void (*set)(const char*, long long) = nullptr;
    long long (*get)(const char*) = nullptr;
    TestSupport::LogCapture log;
  };
} // namespace

TEST_F(NvmlTest, DescriptionWithAndWithoutFan)
{
  struct Row
  {
    int fan, temperature, texts;
    const char* line;
  };
  // A result of 0 lets the fake's value through, and 3 drops that part from the line. The last row
  // loses all of them and keeps just the GPU number.
  const Row rows[] = {
    {0, 0, 0, "GPU 3: SN 1320, Board part number 900-2G500, UUID GPU-8a1e, Fan 40%, Temperature 55 C"},
    {3, 0, 0, "GPU 3: SN 1320, Board part number 900-2G500, UUID GPU-8a1e, Temperature 55 C"},
    {3, 3, 3, "GPU 3"},
  };
  for (const Row& row : rows)
  {
    log.clear();
    reset();
    set("fanResult", row.fan);
    set("temperatureResult", row.temperature);
    set("textResult", row.texts);
    std::shared_ptr<Nvml> nvml = Nvml::instance();
    std::shared_ptr<Nvml::DeviceQuery> query = nvml->createDeviceQueryThread(nvtBus, 3);
    ASSERT_TRUE(query);
    // Lets the thread reach its sampling before the query is dropped. Dropping it joins the
    // thread, so the log is complete when it is read.
    ASSERT_TRUE(waitFor("utilizationCalls", 1));
    query.reset();
    EXPECT_EQ(log.texts(Torvik::Trace::INFO), QStringList{row.line});
  }
  // The log is cleared for each row, so this looks at the last one, where all the queries fail and
  // still no warning appears.
  EXPECT_TRUE(log.texts(Torvik::Trace::WARNING).isEmpty());
}

TEST_F(NvmlTest, UnknownBusAndMissingLibrary)
{
  std::shared_ptr<Nvml> nvml = Nvml::instance();
  EXPECT_EQ(nvml->createDeviceQueryThread("0000:ff:00.0", 0), nullptr);
  EXPECT_EQ(get("init"), 1);
  // This was the last owner, so the library is shut down here. The next instance() call has to
  // build a new object and picks up the new library name.
  nvml.reset();
  EXPECT_EQ(get("shutdown"), 1);
  EXPECT_TRUE(Nvml::weakInstance().expired());

  log.clear();
  Nvml::setLibraryName("/nonexistent/libnvidia-ml.so.1");
  nvml = Nvml::instance();
  // Without a library there is still an Nvml object to call, but it gives out no query. The reason
  // is logged once, at debug level.
  EXPECT_EQ(nvml->createDeviceQueryThread(nvtBus, 0), nullptr);
  ASSERT_EQ(log.texts(Torvik::Trace::DEBUG).size(), 1);
  EXPECT_TRUE(log.texts(Torvik::Trace::DEBUG)[0].startsWith("Failed to load /nonexistent/libnvidia-ml.so.1: "));
}

TEST_F(NvmlTest, XidEventsAndFailedRegistration)
{
  set("xid", 79);
  {
    std::shared_ptr<Nvml::DeviceQuery> query = Nvml::instance()->createDeviceQueryThread(nvtBus, 1);
    // The second wait begins after the first has been dealt with, so the error is in the log by
    // then. It appears once, although the loop goes on.
    ASSERT_TRUE(waitFor("waitCalls", 2));
    EXPECT_EQ(get("registeredTypes"), 8);
  }
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
            QStringList{"Nvidia GPU Xid error 79 on GPU 1, SN 1320, Board part number 900-2G500, UUID GPU-8a1e, Fan "
                        "40%, Temperature 55 C"});
  EXPECT_EQ(get("eventSetFree"), 1);

  log.clear();
  reset();
  set("registerResult", 2);
  set("xid", 80);
  {
    std::shared_ptr<Nvml::DeviceQuery> query = Nvml::instance()->createDeviceQueryThread(nvtBus, 1);
    // Failed registration gives up the event set at once but not the sampling. No event wait
    // follows, so the Xid 80 set above is not reported.
    ASSERT_TRUE(waitFor("utilizationCalls", 2));
    EXPECT_EQ(get("eventSetFree"), 1);
  }
  EXPECT_EQ(get("waitCalls"), 0);
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList{"Failed to monitor Xid errors on GPU 1 [error code 2]"});
}

TEST_F(NvmlTest, ElevenPcieFailuresEndTheThread)
{
  set("pcieFailures", 11);
  std::shared_ptr<Nvml::DeviceQuery> query = Nvml::instance()->createDeviceQueryThread(nvtBus, 2);
  // The event set is freed only when the loop has ended.
  ASSERT_TRUE(waitFor("eventSetFree", 1));
  // The eleventh failure in a row ends the loop. A failed throughput call also skips the
  // utilisation call of its pass, hence 0 below.
  EXPECT_EQ(get("pcieCalls"), 11);
  EXPECT_EQ(get("utilizationCalls"), 0);
  const QStringList warnings = log.texts(Torvik::Trace::WARNING);
  ASSERT_EQ(warnings.size(), 11);
  EXPECT_EQ(warnings[0], "Failed to monitor PCIe throughput on GPU 2 [error code 999]");
  // The old thread must be gone before the counters are reset, or it could count into the second
  // half.
  query.reset();

  // Ten failures, a success, ten more: still sampling. The loop runs on at
  // its own pace, so the second ten are counted from when the fake has
  // handed out all of them, not from a fixed number of passes.
  log.clear();
  reset();
  set("pcieFailures", 10);
  query = Nvml::instance()->createDeviceQueryThread(nvtBus, 2);
  // Utilisation is read after a throughput call that succeeded, so the first ten failures are used
  // up and the row is broken.
  ASSERT_TRUE(waitFor("utilizationCalls", 1));
  set("pcieFailures", 10);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return get("pcieFailures") == 0; }));
  ASSERT_TRUE(waitFor("utilizationCalls", get("utilizationCalls") + 1));
  EXPECT_EQ(get("eventSetFree"), 0);
  // 10 failures, 1 success, 10 failures and 1 success make 22 calls. The loop runs on, so there
  // may be more, but the warnings stay at one per failure, 20.
  EXPECT_GE(get("pcieCalls"), 22);
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING).size(), 20);
}

TEST_F(NvmlTest, ThroughputNotSupportedLeavesUtilisation)
{
  set("pcieResult", 3);
  set("gpu", 50);
  set("memory", 25);
  std::shared_ptr<Nvml::DeviceQuery> query = Nvml::instance()->createDeviceQueryThread(nvtBus, 0);
  ASSERT_TRUE(waitFor("utilizationCalls", 3));
  // After one answer of 3 throughput is not asked for again, even over three passes, while
  // utilisation goes on. Its percentages come out as fractions, 50 as 0.5.
  EXPECT_EQ(get("pcieCalls"), 1);
  const Nvml::DeviceQuery::Sample s = query->takePeakSample();
  EXPECT_EQ(s.pcieRxKBps, 0u);
  EXPECT_FLOAT_EQ(s.gpuUtilization, 0.5f);
  EXPECT_FLOAT_EQ(s.memoryUtilization, 0.25f);
}

TEST_F(NvmlTest, PeakSampleTakenTwiceKeepsItsValues)
{
  // One pass, then a pause longer than the test.
  Nvml::setSamplePauseMs(600000);
  set("pcieValue", 12000);
  set("gpu", 70);
  set("memory", 10);
  std::shared_ptr<Nvml::DeviceQuery> query = Nvml::instance()->createDeviceQueryThread(nvtBus, 0);
  // Relies on the event wait coming after the readings in a pass, so the sample is complete once
  // the wait is counted.
  ASSERT_TRUE(waitFor("waitCalls", 1));
  const Nvml::DeviceQuery::Sample a = query->takePeakSample();
  // No new pass lies between the two calls, so the second has to repeat the last values and not
  // fall back to zero.
  const Nvml::DeviceQuery::Sample b = query->takePeakSample();
  EXPECT_EQ(a.pcieRxKBps, 12000u);
  EXPECT_FLOAT_EQ(a.gpuUtilization, 0.7f);
  EXPECT_EQ(b.pcieRxKBps, a.pcieRxKBps);
  EXPECT_FLOAT_EQ(b.gpuUtilization, a.gpuUtilization);
  EXPECT_FLOAT_EQ(b.memoryUtilization, 0.1f);
  // Dropping the query wakes its pause and joins the thread at once: the
  // thread freed its event set before the destructor returned.
  query.reset();
  EXPECT_EQ(get("eventSetFree"), 1);
  // Being woken from the pause ends the loop without another pass.
  EXPECT_EQ(get("utilizationCalls"), 1);
}

TEST_F(NvmlTest, OldLibraryWithoutThroughput)
{
  // Replaces the library chosen in SetUp. This has to come before instance(), which loads the
  // library and logs the warning checked below.
  use(GLIMRA_FAKE_NVML_OLD, 1);
  std::shared_ptr<Nvml> nvml = Nvml::instance();
  EXPECT_TRUE(
    log.contains(Torvik::Trace::WARNING, QString(GLIMRA_FAKE_NVML_OLD) +
                                           ": nvmlDeviceGetPcieThroughput not found - Nvidia driver might be too old"));
  std::shared_ptr<Nvml::DeviceQuery> query = nvml->createDeviceQueryThread(nvtBus, 0);
  ASSERT_TRUE(query);
  // The thread ends at once, freeing its event set, without sampling.
  ASSERT_TRUE(waitFor("eventSetFree", 1));
  EXPECT_EQ(get("utilizationCalls"), 0);
}

// StandInTest.cpp - the GPU stand-ins answer "not available" truly: no GPUs,
// empty queries, failing context requests with the original texts.
#include "gl/GLTestSupport.hpp"

#include <Glimra/gl/GPUAffinity.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

// Affinity: the construction line, empty queries for every index, the
// unsupported failure, and the destruction rows.
TEST(GPUAffinity, EnumeratesNothingAndRefusesContexts)
{
  GlimraGLTest::Context context;
  ASSERT_TRUE(context.makeCurrent());
  TestSupport::LogCapture log;
  Glimra::GPUAffinity affinity;
  EXPECT_EQ(log.texts(), QStringList({"GPUAffinity # WGL_NV_gpu_affinity supported: no (requires an NVIDIA "
                                      "Quadro-class GPU and driver), enumerated 0 GPUs"}));
  EXPECT_EQ(log.texts(Torvik::Trace::INFO).size(), 1);
  EXPECT_FALSE(affinity.isSupported());
  for (unsigned index : {0u, 1u})
  {
    EXPECT_EQ(affinity.gpuName(index), QString());
    EXPECT_EQ(affinity.displayGdiDeviceNames(index), QStringList());
    EXPECT_EQ(affinity.adapterInstanceIds(index), QStringList());
  }
  EXPECT_TRUE(affinity.gpuDesktopAreas().empty());
  EXPECT_TRUE(affinity.gpusForDesktopArea(QRect(0, 0, 1280, 1024)).empty());

  QString error = "untouched";
  int window = 0;
  EXPECT_EQ(affinity.createAffinityGLContext(0, &window, GlimraGLTest::coreFormat(), nullptr, &error), nullptr);
  EXPECT_EQ(error, "WGL_NV_gpu_affinity is not supported");
  EXPECT_EQ(affinity.createAffinityGLContext(0, &window, GlimraGLTest::coreFormat(), nullptr, nullptr), nullptr);

  log.clear();
  affinity.destroyAffinityGLContext(nullptr);
  EXPECT_EQ(log.texts(), QStringList());
  int unknown = 0;
  affinity.destroyAffinityGLContext(&unknown);
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
            QStringList({QString::asprintf("GPUAffinity::destroyAffinityGLContext # unknown context %p",
                                           static_cast<void*>(&unknown))}));
}

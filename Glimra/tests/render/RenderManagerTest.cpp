// RenderManagerTest.cpp - resource ids, the driver notifications, context
// arrays and the frame clock of the render manager.
#include <Glimra/render/RenderDriver.hpp>
#include <Glimra/render/RenderManager.hpp>
#include <Glimra/render/RenderResource.hpp>

#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace Glimra
{
  // The application's driver object; the base never uses it.
  class GfxDriver
  {};
}

namespace
{
  using Glimra::RenderManager;
  using Glimra::RenderResource;

  struct Released
  {
    unsigned driver;
    RenderResource::Id id;
    bool operator==(const Released&) const = default;
  };

  // Records every release request in one list shared by all fakes.
  class RecordingDriver : public Glimra::RenderDriver
  {
  public:
    RecordingDriver(Glimra::GfxDriver& gfx, unsigned index, std::vector<Released>& log)
      : RenderDriver(gfx, index), m_log(log)
    {
    }
    void preFrame() override {}
    void postFrame() override {}
    bool initialize() override { return true; }
    void deInitialize() override {}
    void setDefaultState() override {}
    void setRenderBuffers(bool, bool, bool) override {}
    void flush() override {}
    int uniformBufferOffsetAlignment() const override { return 256; }
    bool setupSwapGroup(int, int) override { return false; }
    void setGPUId(unsigned) override {}
    unsigned gpuId() const override { return 0; }
    int availableGPUMemory() const override { return 0; }
    int maximumGPUMemory() const override { return 0; }
    void skipFrameAndReleaseResources() override {}
    void releaseResource(RenderResource::Id id) override { m_log.push_back({threadIndex(), id}); }

  private:
    std::vector<Released>& m_log;
  };

  class Resource : public RenderResource
  {
  public:
    Resource() : RenderResource(TYPE_BUFFER) {}
  };

  // Puts the empty driver list back whatever the test did.
  struct DriverListReset
  {
    ~DriverListReset() { RenderManager::setDrivers({}); }
  };

  // The releases of one id. Resources of other tests may die on background
  // threads meanwhile; the drivers append under the resource lock.
  std::vector<Released> releasesOf(const std::vector<Released>& log, RenderResource::Id id)
  {
    Torvik::Guard guard(RenderManager::resourceLock());
    std::vector<Released> result;
    for (const Released& r : log)
      if (r.id == id)
        result.push_back(r);
    return result;
  }
}

// Ids grow by one per resource and are never handed out again.
TEST(RenderManager, IdsGrowAndAreNotReused)
{
  auto first = std::make_unique<Resource>();
  Resource second;
  EXPECT_EQ(second.resourceId(), first->resourceId() + 1);
  EXPECT_EQ(second.resourceType(), RenderResource::TYPE_BUFFER);
  EXPECT_EQ(second.generation(), 0);
  EXPECT_EQ(second.expiration(), 3u);
  const RenderResource::Id firstId = first->resourceId();
  EXPECT_EQ(RenderManager::getResource<Resource>(firstId), first.get());
  first.reset();
  EXPECT_EQ(RenderManager::getResource<Resource>(firstId), nullptr);
  Resource third;
  EXPECT_EQ(third.resourceId(), second.resourceId() + 1);
}

// A copy is a new resource; a moved-from resource keeps no id and its
// destruction leaves the registry entry of the target alone.
TEST(RenderManager, CopyAndMove)
{
  Resource source;
  source.invalidate();
  source.setExpiration(7);
  Resource copy(source);
  EXPECT_NE(copy.resourceId(), source.resourceId());
  EXPECT_EQ(copy.generation(), 1);
  EXPECT_EQ(copy.expiration(), 7u);

  const RenderResource::Id id = source.resourceId();
  auto moved = std::make_unique<Resource>(std::move(source));
  EXPECT_EQ(source.resourceId(), RenderResource::NullId);
  EXPECT_EQ(moved->resourceId(), id);
  EXPECT_EQ(RenderManager::getResource<Resource>(id), moved.get());

  Resource assigned;
  const RenderResource::Id oldId = assigned.resourceId();
  assigned = std::move(*moved);
  EXPECT_EQ(assigned.resourceId(), id);
  EXPECT_EQ(RenderManager::getResource<Resource>(oldId), nullptr);
  moved.reset();
  EXPECT_EQ(RenderManager::getResource<Resource>(id), &assigned);

  copy = assigned;
  EXPECT_NE(copy.resourceId(), id);
  EXPECT_EQ(RenderManager::getResource<Resource>(copy.resourceId()), &copy);
}

// Destroying a resource asks every driver, in list order, to release it.
TEST(RenderManager, DestructionNotifiesDriversInOrder)
{
  Glimra::GfxDriver gfx;
  std::vector<Released> log;
  RecordingDriver a(gfx, 0, log), b(gfx, 1, log);
  // Declared after the drivers: the list is emptied before they go.
  DriverListReset reset;
  RenderManager::setDrivers({&a, &b});
  RenderResource::Id id;
  {
    Resource resource;
    id = resource.resourceId();
  }
  EXPECT_EQ(releasesOf(log, id), (std::vector<Released>{{0, id}, {1, id}}));
  // A moved-from resource tells nobody.
  {
    Resource source;
    Resource target(std::move(source));
    id = target.resourceId();
  }
  EXPECT_EQ(releasesOf(log, id), (std::vector<Released>{{0, id}, {1, id}}));
}

// Every array has one default value per driver after setDrivers, also one
// created inside another array's resize; values stored before are gone.
TEST(RenderManager, ContextArraysFollowTheDriverList)
{
  std::unique_ptr<Glimra::ContextArrayT<int>> createdDuringResize;
  struct Creating : Glimra::ContextArrayT<int>
  {
    std::unique_ptr<Glimra::ContextArrayT<int>>* target = nullptr;
    void resize(unsigned count) override
    {
      ContextArrayT<int>::resize(count);
      if (count == 3 && target && !*target)
        *target = std::make_unique<Glimra::ContextArrayT<int>>();
    }
  };
  Creating creating;
  creating.target = &createdDuringResize;
  Glimra::ContextArrayT<int> plain;
  EXPECT_EQ(plain.size(), RenderManager::driverCount());

  Glimra::GfxDriver gfx;
  std::vector<Released> log;
  RecordingDriver a(gfx, 0, log), b(gfx, 1, log), c(gfx, 2, log);
  DriverListReset reset;
  RenderManager::setDrivers({&a});
  plain[0] = 42;
  RenderManager::setDrivers({&a, &b, &c});
  EXPECT_EQ(RenderManager::driverCount(), 3u);
  EXPECT_EQ(RenderManager::driver(1), &b);
  EXPECT_EQ(RenderManager::driver(3), nullptr);
  ASSERT_TRUE(createdDuringResize);
  for (const Glimra::ContextArrayT<int>* array :
       {static_cast<Glimra::ContextArrayT<int>*>(&creating), &plain, createdDuringResize.get()})
    EXPECT_EQ(std::vector<int>(array->begin(), array->end()), (std::vector<int>{0, 0, 0}));
}

// The thread index is per thread and 0 until set; the context array gives
// each thread its own value.
TEST(RenderManager, ThreadIndex)
{
  Glimra::GfxDriver gfx;
  std::vector<Released> log;
  RecordingDriver a(gfx, 0, log), b(gfx, 1, log);
  DriverListReset reset;
  RenderManager::setDrivers({&a, &b});
  Glimra::ContextArrayT<int> values;
  unsigned seen = 99;
  std::thread([&] {
    seen = RenderManager::threadIndex();
    RenderManager::setThreadIndex(1);
    *values = 5;
  }).join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(RenderManager::threadIndex(), 0u);
  EXPECT_EQ(values[1], 5);
  EXPECT_EQ(*values, 0);
}

// The frame clock: the previous value moves to lastFrameTime; the clock
// never goes back.
TEST(RenderManager, FrameClock)
{
  RenderManager::setFrameTimeForTesting(100);
  RenderManager::setFrameTimeForTesting(130);
  EXPECT_EQ(RenderManager::frameTime(), 130);
  EXPECT_EQ(RenderManager::lastFrameTime(), 100);
  RenderManager::setFrameTimeForTesting(0);
  RenderManager::updateFrameTime();
  const int first = RenderManager::frameTime();
  EXPECT_GE(first, 0);
  EXPECT_EQ(RenderManager::lastFrameTime(), 0);
  RenderManager::updateFrameTime();
  EXPECT_GE(RenderManager::frameTime(), first);
  EXPECT_EQ(RenderManager::lastFrameTime(), first);
}

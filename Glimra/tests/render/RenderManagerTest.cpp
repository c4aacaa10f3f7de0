// RenderManagerTest.cpp - resource ids, the driver notifications, context
// arrays and the frame clock of the render manager.
#include <Glimra/render/Program.hpp>
#include <Glimra/render/RenderCommand.hpp>
#include <Glimra/render/RenderDriver.hpp>
#include <Glimra/render/RenderManager.hpp>
#include <Glimra/render/RenderResource.hpp>
#include <Glimra/render/VertexArray.hpp>

#include <Geomi/RectT.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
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

  // One release request as a fake driver saw it. The drivers append to one shared list, so the
  // position of an entry also tells which driver was asked first, which separate lists per driver
  // could not show.
  struct Released
  {
    // Index the driver was constructed with, 0 or 1 in the tests that read it back.
    unsigned driver;
    RenderResource::Id id;
    // The memberwise comparison lets EXPECT_EQ compare whole vectors of releases, so count, order
    // and content are checked in one step.
    bool operator==(const Released&) const = default;
  };

  // Records every release request in one list shared by all fakes, and the
  // other calls by name and arguments in a list of its own.
  class RecordingDriver : public Glimra::RenderDriver
  {
  public:
    // The log is kept by reference and must outlive the driver. The tests declare the vector
    // before the drivers for that reason. The index goes to the base, and releaseResource reads it
    // back from there.
    RecordingDriver(Glimra::GfxDriver& gfx, unsigned index, std::vector<Released>& log)
      : RenderDriver(gfx, index), m_log(log)
    {
    }
    void clear(Glimra::ClearMask mask, const Torvik::ColorPMA& color, double depth, int stencil) override
    {
      // Of the colour only the red channel is noted. std::to_string prints floating point values
      // with six decimals, so red 0.5 becomes "0.500000" and depth 0.25 becomes "0.250000".
      note("clear " + std::to_string(mask) + " " + std::to_string(color.red()) + " " + std::to_string(depth) + " " +
           std::to_string(stencil));
    }
    void draw(Glimra::PrimitiveType type, unsigned offset, unsigned count) override
    {
      note("draw " + std::to_string(type) + " " + std::to_string(offset) + " " + std::to_string(count));
    }
    void drawIndexed(Glimra::PrimitiveType type, unsigned offset, unsigned count) override
    {
      note("drawIndexed " + std::to_string(type) + " " + std::to_string(offset) + " " + std::to_string(count));
    }
    // The overrides with an empty body or a fixed return value note nothing, so a call to one of
    // them would not show up in the calls list.
    void preFrame() override {}
    void postFrame() override {}
    bool initialize() override { return true; }
    void deInitialize() override {}
    void setDefaultState() override {}
    void setRenderBuffers(bool, bool, bool) override {}
    void* mapBuffer(const Glimra::Buffer&, Glimra::Buffer::Type type, int offset, size_t length,
                    Torvik::FlagsT<Glimra::Buffer::MapAccess> access) override
    {
      note("mapBuffer " + std::to_string(type) + " " + std::to_string(offset) + " " + std::to_string(length) + " " +
           std::to_string(access.value()));
      // The address of the member buffer is handed out so that the test can recognise the pointer
      // that comes back through the base. The requested offset and length have no influence on it.
      return m_mapped;
    }
    void unmapBuffer(const Glimra::Buffer&, Glimra::Buffer::Type type, int offset, size_t length) override
    {
      note("unmapBuffer " + std::to_string(type) + " " + std::to_string(offset) + " " + std::to_string(length));
    }
    Glimra::RenderCommand& createRenderCommand(bool translucent, const Glimra::VertexArray&, const Glimra::Buffer&,
                                               const Glimra::Program&,
                                               const std::map<QByteArray, const Glimra::Texture*>* textures,
                                               const std::map<QByteArray, Glimra::ShaderUniform>* uniforms) override
    {
      // The two maps are noted only as present or absent: a non-null pointer gives 1 and a null
      // one gives 0, whatever the map holds. The bool is printed as 1 or 0 as well.
      note("createRenderCommand " + std::to_string(translucent) + " " + std::to_string(textures != nullptr) + " " +
           std::to_string(uniforms != nullptr));
      // Returns a reference to the driver's own member. The caller does not own it, and the test
      // compares its address to prove that the same object came back.
      return m_command;
    }
    Glimra::MultiDrawCommand& createMultiDrawCommand(bool translucent, int drawCount, const Glimra::VertexArray&,
                                                     const Glimra::Buffer&, const Glimra::Program&,
                                                     const std::map<QByteArray, const Glimra::Texture*>*,
                                                     const std::map<QByteArray, Glimra::ShaderUniform>*) override
    {
      // Unlike the single command, this note leaves out the maps, so only the translucent flag and
      // the draw count are compared.
      note("createMultiDrawCommand " + std::to_string(translucent) + " " + std::to_string(drawCount));
      return m_multiDraw;
    }
    void flush() override {}
    // The four mode setters note just their names. The test shows that they arrive and in which
    // order, not which mode they carried.
    void setBlendMode(const Glimra::BlendMode&) override { note("setBlendMode"); }
    void setDepthMode(const Glimra::DepthMode&) override { note("setDepthMode"); }
    void setStencilMode(const Glimra::StencilMode&) override { note("setStencilMode"); }
    void setCullMode(const Glimra::CullMode&) override { note("setCullMode"); }
    void setFrontFace(Glimra::FaceWinding winding) override { note("setFrontFace " + std::to_string(winding)); }
    void enableClipDistance(const QList<int>& planes) override { note("enableClipDistance " + join(planes)); }
    void disableClipDistance(const QList<int>& planes) override { note("disableClipDistance " + join(planes)); }
    void setDrawBuffers(const std::vector<unsigned>& buffers) override
    {
      // The unsigned buffer numbers are copied into a QList<int> so that join can serve them too.
      // They come out in decimal: 0x8CE0 is noted as 36064.
      note("setDrawBuffers " + join(QList<int>(buffers.begin(), buffers.end())));
    }
    void setViewport(const Geomi::RectT<int>& r) override { note("setViewport " + rect(r)); }
    void setScissor(const Geomi::RectT<int>& r) override { note("setScissor " + rect(r)); }
    void blit(const Geomi::RectT<int>& source, const Geomi::RectT<int>& destination, Glimra::ClearMask mask,
              Glimra::Texture::Filter filter) override
    {
      note("blit " + rect(source) + " " + rect(destination) + " " + std::to_string(mask) + " " +
           std::to_string(filter));
    }
    int uniformBufferOffsetAlignment() const override { return 256; }
    bool setupSwapGroup(int, int) override { return false; }
    void setGPUId(unsigned) override {}
    unsigned gpuId() const override { return 0; }
    int availableGPUMemory() const override { return 0; }
    int maximumGPUMemory() const override { return 0; }
    void skipFrameAndReleaseResources() override {}
    // The release goes to the shared log and not to calls. threadIndex() is the index of this
    // driver here, not that of the calling thread: the resources die on the main thread, yet the
    // expected entries carry 0 and 1.
    void releaseResource(RenderResource::Id id) override { m_log.push_back({threadIndex(), id}); }

    // Notes in the order of the calls. Public, since the test compares the whole list at its end.
    std::vector<std::string> calls;
    Glimra::RenderCommand m_command;
    Glimra::MultiDrawCommand m_multiDraw;
    // Serves as a recognisable address only. It has four bytes while the test asks for a range of
    // 32, so nothing may be written through the returned pointer.
    char m_mapped[4] = {};

  private:
    void note(std::string call) { calls.push_back(std::move(call)); }
    // Joins the numbers with commas and no trailing one. The separator depends on the text so far:
    // for {0, 2} the first round adds "0", the second ",2". An empty list gives an empty string.
    static std::string join(const QList<int>& values)
    {
      std::string text;
      for (int v : values)
        text += (text.empty() ? "" : ",") + std::to_string(v);
      return text;
    }
    // Writes the two corners, low before high, and not a position with a size: RectT(1, 2, 30, 40)
    // becomes "1,2,30,40".
    static std::string rect(const Geomi::RectT<int>& r)
    {
      return std::to_string(r.low.x) + "," + std::to_string(r.low.y) + "," + std::to_string(r.high.x) + "," +
             std::to_string(r.high.y);
    }

    // Not owned. The same vector is shared by the drivers of one test.
    std::vector<Released>& m_log;
  };

  class Resource : public RenderResource
  {
  public:
    // The type is the only thing this resource passes on, so what the tests see of ids, generation
    // and expiration comes from the base class.
    Resource() : RenderResource(TYPE_BUFFER) {}
  };

  // Puts the empty driver list back whatever the test did.
  struct DriverListReset
  {
    // As a destructor this also runs when a failed ASSERT leaves the test early. Without it the
    // manager would keep pointers to drivers that lived on the stack of a finished test.
    ~DriverListReset() { RenderManager::setDrivers({}); }
  };

  // The releases of one id. Resources of other tests may die on background
  // threads meanwhile; the drivers append under the resource lock.
  std::vector<Released> releasesOf(const std::vector<Released>& log, RenderResource::Id id)
  {
    // The lock is held for the whole scan, since an append from another thread could move the
    // vector's storage during the loop. The result is a copy, so callers compare it after the lock
    // is gone.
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
  // Held by pointer so that the test can destroy it in the middle, while the second resource lives
  // on.
  auto first = std::make_unique<Resource>();
  Resource second;
  // Relies on the two being constructed directly after one another; a resource created in between
  // would take the next id.
  EXPECT_EQ(second.resourceId(), first->resourceId() + 1);
  EXPECT_EQ(second.resourceType(), RenderResource::TYPE_BUFFER);
  EXPECT_EQ(second.generation(), 0);
  EXPECT_EQ(second.expiration(), 3u);
  // Saved before the reset, because the object cannot be asked for its id afterwards.
  const RenderResource::Id firstId = first->resourceId();
  EXPECT_EQ(RenderManager::getResource<Resource>(firstId), first.get());
  first.reset();
  // A lookup with the id of a destroyed resource yields null, not a dangling pointer.
  EXPECT_EQ(RenderManager::getResource<Resource>(firstId), nullptr);
  Resource third;
  // With n for the first id, the second has n + 1 and the third must get n + 2, although n is free
  // by now.
  EXPECT_EQ(third.resourceId(), second.resourceId() + 1);
}

// A copy is a new resource; a moved-from resource keeps no id and its
// destruction leaves the registry entry of the target alone.
TEST(RenderManager, CopyAndMove)
{
  Resource source;
  // Source gets values that differ from the defaults, generation 1 instead of 0 and expiration 7
  // instead of 3. A copy that started from defaults would be noticed.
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
  // The id moves with the content, and the registry has to point to the new object. An entry still
  // holding the address of source would fail here.
  EXPECT_EQ(RenderManager::getResource<Resource>(id), moved.get());

  Resource assigned;
  // The target of the assignment has an id of its own, which must leave the registry when it takes
  // over the other one.
  const RenderResource::Id oldId = assigned.resourceId();
  assigned = std::move(*moved);
  EXPECT_EQ(assigned.resourceId(), id);
  EXPECT_EQ(RenderManager::getResource<Resource>(oldId), nullptr);
  // Destroys the object that was moved from. If it still acted on its former id, it would remove
  // the entry that now belongs to assigned, and the next lookup would return null.
  moved.reset();
  EXPECT_EQ(RenderManager::getResource<Resource>(id), &assigned);

  // Copy assignment does not take over the id. Two live objects would otherwise claim one registry
  // entry.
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
  // From here on the manager uses the addresses of a and b, so both must stay alive until reset
  // empties the list.
  RenderManager::setDrivers({&a, &b});
  RenderResource::Id id;
  {
    // The inner block ends the resource's life while both drivers are still registered. Only the
    // id leaves the block.
    Resource resource;
    id = resource.resourceId();
  }
  EXPECT_EQ(releasesOf(log, id), (std::vector<Released>{{0, id}, {1, id}}));
  // A moved-from resource tells nobody.
  {
    // Both objects die at the end of the block, target first. If source still reported the id as
    // well, the list would have four entries instead of two.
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
  // Declared before creating, which keeps a pointer to it, so it is destroyed after that array.
  std::unique_ptr<Glimra::ContextArrayT<int>> createdDuringResize;
  struct Creating : Glimra::ContextArrayT<int>
  {
    std::unique_ptr<Glimra::ContextArrayT<int>>* target = nullptr;
    void resize(unsigned count) override
    {
      // The base resizes first, so this array already has its three values when the new one is
      // constructed.
      ContextArrayT<int>::resize(count);
      // Acts at three drivers only, so the earlier list of one creates nothing. The check for an
      // empty target keeps a further resize to 3 from replacing the array made before.
      if (count == 3 && target && !*target)
        *target = std::make_unique<Glimra::ContextArrayT<int>>();
    }
  };
  Creating creating;
  creating.target = &createdDuringResize;
  Glimra::ContextArrayT<int> plain;
  // An array takes its size from the current driver list on construction, without waiting for the
  // next setDrivers.
  EXPECT_EQ(plain.size(), RenderManager::driverCount());

  Glimra::GfxDriver gfx;
  std::vector<Released> log;
  RecordingDriver a(gfx, 0, log), b(gfx, 1, log), c(gfx, 2, log);
  DriverListReset reset;
  RenderManager::setDrivers({&a});
  // Marks a value that must not survive. Were the array merely grown from one to three, it would
  // end as 42, 0, 0 and not 0, 0, 0.
  plain[0] = 42;
  RenderManager::setDrivers({&a, &b, &c});
  EXPECT_EQ(RenderManager::driverCount(), 3u);
  EXPECT_EQ(RenderManager::driver(1), &b);
  // With three drivers the valid indices are 0 to 2. The first one past the end gives null.
  EXPECT_EQ(RenderManager::driver(3), nullptr);
  // Has to stop the test on failure, because the pointer is dereferenced in the loop below.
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
  // 99 is neither the default index nor the one set below, so the later check also proves that the
  // thread wrote it.
  unsigned seen = 99;
  // The join comes before any of the checks, so the main thread reads seen and the array only
  // after the other thread has finished.
  std::thread([&] {
    seen = RenderManager::threadIndex();
    RenderManager::setThreadIndex(1);
    *values = 5;
  }).join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(RenderManager::threadIndex(), 0u);
  // Dereferencing picks the slot of the calling thread. The thread had set index 1, so its 5
  // landed in slot 1, while the main thread with index 0 still reads 0.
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
  // Sets the current time to 0, so the following update must report 0 as the last frame time,
  // whatever the real clock says.
  RenderManager::setFrameTimeForTesting(0);
  RenderManager::updateFrameTime();
  const int first = RenderManager::frameTime();
  EXPECT_GE(first, 0);
  EXPECT_EQ(RenderManager::lastFrameTime(), 0);
  RenderManager::updateFrameTime();
  // Greater or equal, since two updates in quick succession may well read the same time.
  EXPECT_GE(RenderManager::frameTime(), first);
  EXPECT_EQ(RenderManager::lastFrameTime(), first);
}

// The drawing and state operations reach the driver through the base with
// their arguments unchanged.
TEST(RenderManager, DriverOperationsReachTheDriver)
{
  Glimra::GfxDriver gfx;
  std::vector<Released> log;
  RecordingDriver recording(gfx, 0, log);
  // Calls go in through the base reference, while notes and return objects are read from the
  // derived one. Both names mean the same object. It is never put in the manager's list, so no
  // reset is needed.
  Glimra::RenderDriver& driver = recording;
  Glimra::Buffer buffer;
  Glimra::VertexArray vertexArray;
  Glimra::Program program;
  // Left empty, as only the fact that a pointer to it is passed shows up in the note.
  const std::map<QByteArray, const Glimra::Texture*> textures;
  EXPECT_EQ(&driver.createRenderCommand(true, vertexArray, buffer, program, &textures, nullptr), &recording.m_command);
  EXPECT_EQ(&driver.createMultiDrawCommand(false, 5, vertexArray, buffer, program, nullptr, nullptr),
            &recording.m_multiDraw);
  // With alpha 1 a premultiplied red equals the plain one, so 0.5 is expected either way.
  driver.clear(Glimra::ClearMask(Glimra::CLEARMASK_COLOR | Glimra::CLEARMASK_DEPTH), Torvik::ColorPMA(0.5f, 0, 0, 1),
               0.25, 7);
  driver.draw(Glimra::PRIMITIVE_TRIANGLE, 3, 6);
  driver.drawIndexed(Glimra::PRIMITIVE_LINE, 4, 8);
  EXPECT_EQ(driver.mapBuffer(buffer, Glimra::Buffer::BUFFER_VERTEX, 16, 32, Glimra::Buffer::MAP_WRITE),
            recording.m_mapped);
  driver.unmapBuffer(buffer, Glimra::Buffer::BUFFER_VERTEX, 16, 32);
  driver.setBlendMode(Glimra::BlendMode());
  driver.setDepthMode(Glimra::DepthMode());
  driver.setStencilMode(Glimra::StencilMode());
  driver.setCullMode(Glimra::CullMode());
  driver.setFrontFace(Glimra::FACEWINDING_CW);
  driver.enableClipDistance({0, 2});
  driver.disableClipDistance({1});
  driver.setDrawBuffers({0x402, 0x8CE0});
  driver.setViewport(Geomi::RectT<int>(1, 2, 30, 40));
  driver.setScissor(Geomi::RectT<int>(5, 6, 7, 8));
  driver.blit(Geomi::RectT<int>(0, 0, 4, 4), Geomi::RectT<int>(4, 4, 8, 8), Glimra::CLEARMASK_COLOR,
              Glimra::Texture::FILTER_LINEAR);
  // Same order as the calls above, so a missing, doubled or swapped call fails. Enumerators are
  // printed through their own values, which keeps the list valid if their numbers change.
  const std::vector<std::string> expected = {
    "createRenderCommand 1 1 0",
    "createMultiDrawCommand 0 5",
    "clear " + std::to_string(Glimra::CLEARMASK_COLOR | Glimra::CLEARMASK_DEPTH) + " 0.500000 0.250000 7",
    "draw " + std::to_string(Glimra::PRIMITIVE_TRIANGLE) + " 3 6",
    "drawIndexed " + std::to_string(Glimra::PRIMITIVE_LINE) + " 4 8",
    "mapBuffer " + std::to_string(Glimra::Buffer::BUFFER_VERTEX) + " 16 32 " +
      std::to_string(Glimra::Buffer::MAP_WRITE),
    "unmapBuffer " + std::to_string(Glimra::Buffer::BUFFER_VERTEX) + " 16 32",
    "setBlendMode",
    "setDepthMode",
    "setStencilMode",
    "setCullMode",
    "setFrontFace " + std::to_string(Glimra::FACEWINDING_CW),
    "enableClipDistance 0,2",
    "disableClipDistance 1",
    "setDrawBuffers 1026,36064",
    "setViewport 1,2,30,40",
    "setScissor 5,6,7,8",
    "blit 0,0,4,4 4,4,8,8 " + std::to_string(Glimra::CLEARMASK_COLOR) + " " +
      std::to_string(Glimra::Texture::FILTER_LINEAR),
  };
  EXPECT_EQ(recording.calls, expected);
}

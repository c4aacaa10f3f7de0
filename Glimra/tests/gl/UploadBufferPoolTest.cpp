// The upload buffer pool on a real context: size classes, fences after
// unsynchronised writes, preallocation and trimming.
#include "gl/DriverFixture.hpp"

#include <Glimra/gl/UploadBufferPool.hpp>

#include <cstring>

namespace
{
  constexpr uint64_t poolKiB = 1024;

  class UploadBufferPoolGL : public GlimraGLTest::DriverFixture
  {
  protected:
    void SetUp() override
    {
      DriverFixture::SetUp();
      pool = std::make_unique<Glimra::UploadBufferPool>(state());
    }
    void TearDown() override
    {
      pool.reset();
      DriverFixture::TearDown();
    }

    std::unique_ptr<Glimra::UploadBufferPool> pool;
  };

  TEST_F(UploadBufferPoolGL, SizeClassesAndReuse)
  {
    {
      Glimra::UploadBufferRef small = pool->allocate(1);
      EXPECT_EQ(small.size(), 65536u);
      Glimra::UploadBufferRef larger = pool->allocate(65537);
      EXPECT_EQ(larger.size(), 131072u);
      // Two references held at once get two buffers.
      Glimra::UploadBufferRef second = pool->allocate(1);
      EXPECT_NE(second.name(), small.name());
    }
    EXPECT_EQ(pool->bufferSizes(), (std::vector<uint64_t>{65536, 65536, 131072}));
    // Freed without a mapping, a buffer serves again at once.
    const Glimra::UploadBufferRef again = pool->allocate(100);
    EXPECT_EQ(pool->bufferSizes().size(), 3u);
    EXPECT_EQ(again.size(), 65536u);
    EXPECT_EQ(gl().glGetError(), GLenum(GL_NO_ERROR));
  }

  // A free buffer up to four times the class serves; eight times does not.
  TEST_F(UploadBufferPoolGL, LargerFreeBuffers)
  {
    {
      Glimra::UploadBufferRef quarter = pool->allocate(262144);
    }
    EXPECT_EQ(pool->allocate(65536).size(), 262144u);
    pool->release(0, 0);
    EXPECT_TRUE(pool->bufferSizes().empty());
    {
      Glimra::UploadBufferRef eighth = pool->allocate(524288);
    }
    EXPECT_EQ(pool->allocate(65536).size(), 65536u);
  }

  // An unsynchronised map fences its buffer when the reference goes; a plain
  // upload does not.
  TEST_F(UploadBufferPoolGL, UnsynchronisedMapFences)
  {
    const std::vector<uint8_t> bytes(1000, 7);
    uint32_t uploaded = 0;
    {
      Glimra::UploadBufferRef ref = pool->allocate(bytes.size());
      ref.upload(Glimra::Buffer::BUFFER_UNPACK, 0, bytes.size(), bytes.data());
      EXPECT_FALSE(ref.fenceOnRelease());
      uploaded = ref.name();
    }
    uint32_t mapped = 0;
    {
      Glimra::UploadBufferRef ref = pool->allocate(bytes.size());
      EXPECT_EQ(ref.name(), uploaded);
      mapped = ref.name();
      void* data = ref.map(Glimra::Buffer::BUFFER_UNPACK, 0, bytes.size(),
                           Torvik::FlagsT<Glimra::Buffer::MapAccess>(Glimra::Buffer::MAP_WRITE) |
                             Glimra::Buffer::MAP_UNSYNCHRONIZED);
      ASSERT_NE(data, nullptr);
      std::memcpy(data, bytes.data(), bytes.size());
      ref.unmap(Glimra::Buffer::BUFFER_UNPACK, 0, bytes.size());
      EXPECT_TRUE(ref.fenceOnRelease());
      ref.bind(Glimra::Buffer::BUFFER_UNPACK);
      gl().glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    }
    // The fence stays until a poll sees it passed; then the buffer serves again.
    EXPECT_EQ(pool->fencedBuffers(), 1u);
    gl().glFinish();
    const Glimra::UploadBufferRef after = pool->allocate(bytes.size());
    EXPECT_EQ(after.name(), mapped);
    EXPECT_EQ(pool->fencedBuffers(), 0u);
  }

  TEST_F(UploadBufferPoolGL, PreallocateOnePerClass)
  {
    pool->preallocate(1024 * poolKiB);
    EXPECT_EQ(pool->bufferSizes(), (std::vector<uint64_t>{64 * poolKiB, 128 * poolKiB, 256 * poolKiB, 512 * poolKiB}));
    EXPECT_EQ(pool->totalBytes(), 960 * poolKiB);
    // Below the total, or a remainder under 64 KiB: nothing more.
    pool->preallocate(512 * poolKiB);
    pool->preallocate(960 * poolKiB + 65535);
    EXPECT_EQ(pool->bufferSizes().size(), 4u);
  }

  // release(0, 0) frees every idle buffer but those in use; release(n, 2n)
  // with a total at n frees nothing.
  TEST_F(UploadBufferPoolGL, ReleaseKeepsBuffersInUse)
  {
    pool->preallocate(1024 * poolKiB);
    pool->release(960 * poolKiB, 2 * 960 * poolKiB);
    EXPECT_EQ(pool->totalBytes(), 960 * poolKiB);
    {
      const Glimra::UploadBufferRef held = pool->allocate(200000);
      EXPECT_EQ(held.size(), 256 * poolKiB);
      pool->release(0, 0);
      EXPECT_EQ(pool->bufferSizes(), (std::vector<uint64_t>{256 * poolKiB}));
    }
    pool->release(0, 0);
    EXPECT_TRUE(pool->bufferSizes().empty());
    EXPECT_EQ(pool->totalBytes(), 0u);
  }
}

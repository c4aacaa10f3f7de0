// Buffers with per-thread dirty ranges, vertex layouts, vertex arrays,
// uniform descriptions, typed uniforms and the command records.
#include <Glimra/render/Buffer.hpp>
#include <Glimra/render/RenderCommand.hpp>
#include <Glimra/render/RenderManager.hpp>
#include <Glimra/render/ShaderUniform.hpp>
#include <Glimra/render/UniformDescription.hpp>
#include <Glimra/render/VertexArray.hpp>
#include <Glimra/render/VertexDescription.hpp>

#include <Geomi/Matrix2T.hpp>
#include <Geomi/Matrix3T.hpp>
#include <Geomi/Matrix4T.hpp>

#include <QtCore/QString>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

namespace
{
  using Region = Glimra::Buffer::DirtyRegion;

  /// Three render drivers' worth of dirty ranges for the test's lifetime.
  class ThreeDrivers
  {
  public:
    // Calls RenderManager's static setter, so the list is shared by the whole process. The three
    // entries are null because the tests only need the count, which gives every buffer made
    // afterwards ranges for the indexes 0, 1 and 2.
    ThreeDrivers() { Glimra::RenderManager::setDrivers({nullptr, nullptr, nullptr}); }
    // Puts the shared list back to empty, so the next test does not inherit three drivers. It also
    // runs when a failed ASSERT returns early from the test.
    ~ThreeDrivers() { Glimra::RenderManager::setDrivers({}); }
  };

  // A new buffer is empty, static-draw and clean for every driver.
  TEST(Buffer, NewBufferIsEmptyAndClean)
  {
    // Has to come before the buffer: the ranges are there for the drivers known at that point, and
    // since locals are destroyed in reverse order the buffer goes before the list is emptied.
    ThreeDrivers drivers;
    // The buffer can be const because takeDirtyRegion is callable on a const object, although it
    // resets the range it returns.
    const Glimra::Buffer buffer;
    EXPECT_EQ(buffer.resourceType(), Glimra::RenderResource::TYPE_BUFFER);
    EXPECT_EQ(buffer.bufferSize(), 0u);
    EXPECT_EQ(buffer.dataSize(), 0u);
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.usage(), Glimra::Buffer::USAGE_STATIC_DRAW);
    for (unsigned i = 0; i < 3; ++i)
      EXPECT_EQ(buffer.takeDirtyRegion(i), Region{}) << i;
  }

  // setData borrows the pointer, takes the buffer size (or the data size for
  // 0), cleans every range and raises the generation by one.
  TEST(Buffer, SetData)
  {
    ThreeDrivers drivers;
    // Declared outside the loop so that it outlives each buffer, which keeps this very pointer and
    // not a copy of the bytes.
    const char bytes[100] = {};
    struct Row
    {
      size_t bufferSize;
      uint64_t expected;
    };
    for (const Row& row : {Row{0, 100}, Row{4096, 4096}})
    {
      Glimra::Buffer buffer;
      // Makes all ranges dirty first, bytes 10 to 30. Without this the clean check at the end
      // would pass on a new buffer even if setData left the ranges alone.
      buffer.invalidateRegion(10, 20);
      // Read after the invalidation, so the difference of one measured below belongs to setData
      // alone.
      const int generation = buffer.generation();
      buffer.setData(bytes, 100, Glimra::Buffer::USAGE_STREAM_DRAW, row.bufferSize);
      EXPECT_EQ(buffer.bufferSize(), row.expected);
      EXPECT_EQ(buffer.dataSize(), 100u);
      EXPECT_EQ(buffer.data(), bytes);
      EXPECT_EQ(buffer.usage(), Glimra::Buffer::USAGE_STREAM_DRAW);
      EXPECT_EQ(buffer.generation(), generation + 1);
      for (unsigned i = 0; i < 3; ++i)
        EXPECT_EQ(buffer.takeDirtyRegion(i), Region{}) << i;
    }
  }

  // The dirty-range union, row by row on one buffer, with the range every
  // thread holds afterwards and the data size.
  TEST(Buffer, DirtyRangeRows)
  {
    ThreeDrivers drivers;
    struct Row
    {
      const char* name;
      // The arguments are an offset and a length, while the regions hold a start and an exclusive
      // end: offset 10 with length 20 is the region {10, 30}.
      size_t offset;
      size_t length;
      Region before;
      Region after;
    };
    // The union is the smaller start and the larger end, so a gap gets covered too: {10, 30} with
    // 50 to 55 gives {10, 55}. A clean region is replaced, not merged, or the first row would give
    // {0, 30}. An empty range is not skipped once the region is dirty: offset 0 with length 0
    // still pulls the start from 10 down to 0.
    const Row rows[] = {
      {"clean takes the range", 10, 20, {0, 0}, {10, 30}},   {"widens the end", 50, 5, {10, 30}, {10, 55}},
      {"empty on clean stays clean", 0, 0, {0, 0}, {0, 0}},  {"empty at 0 widens the start", 0, 0, {10, 30}, {0, 30}},
      {"inside changes nothing", 12, 3, {10, 30}, {10, 30}},
    };
    const char bytes[100] = {};
    for (const Row& row : rows)
    {
      // Each row gets its own buffer, so nothing carries over from the row before; the state in
      // "before" is built up again by hand.
      Glimra::Buffer buffer;
      buffer.setData(bytes, 100, Glimra::Buffer::USAGE_STATIC_DRAW, 0);
      // Turns the region back into offset and length, {10, 30} into 10 and 20. Rows that start
      // clean make no call here, so the call under test is the first one they see.
      if (row.before.start != row.before.end)
        buffer.invalidateRegion(row.before.start, row.before.end - row.before.start);
      // An invalidation must leave this number as it is: a partial change shows in the dirty
      // ranges, whereas setData shows in the generation.
      const int generation = buffer.generation();
      buffer.invalidateRegion(row.offset, row.length);
      EXPECT_EQ(buffer.generation(), generation) << row.name;
      for (unsigned i = 0; i < 3; ++i)
      {
        // Taken once into a local because taking also clears: a second call for the end value
        // would already return the clean region.
        const Region taken = buffer.takeDirtyRegion(i);
        EXPECT_EQ(taken.start, row.after.start) << row.name << " thread " << i;
        EXPECT_EQ(taken.end, row.after.end) << row.name << " thread " << i;
      }
    }
  }

  // A range beyond the data grows the data size, not the buffer size.
  TEST(Buffer, InvalidateGrowsDataSize)
  {
    ThreeDrivers drivers;
    // As large as the whole 200-byte buffer, so the range that reaches past the first 100 bytes
    // still lies inside the array.
    const char bytes[200] = {};
    Glimra::Buffer buffer;
    buffer.setData(bytes, 100, Glimra::Buffer::USAGE_STATIC_DRAW, 200);
    // The range ends at 90 + 20 = 110, which is past the data size of 100 but within the buffer
    // size of 200.
    buffer.invalidateRegion(90, 20);
    EXPECT_EQ(buffer.dataSize(), 110u);
    EXPECT_EQ(buffer.bufferSize(), 200u);
  }

  // Taking clears only that thread's range; copies get a new id and the ranges.
  TEST(Buffer, TakeAndCopy)
  {
    ThreeDrivers drivers;
    Glimra::Buffer buffer;
    // No setData came before this, so the range 4 to 8 also raises the data size from 0 to 8; the
    // moved buffer is checked for that value below.
    buffer.invalidateRegion(4, 4);
    EXPECT_EQ(buffer.takeDirtyRegion(1), (Region{4, 8}));
    EXPECT_EQ(buffer.takeDirtyRegion(1), Region{});
    // Copied while index 1 is already taken and 0 and 2 are still dirty, which shows that the
    // state of each thread is copied separately.
    const Glimra::Buffer copy(buffer);
    EXPECT_NE(copy.resourceId(), buffer.resourceId());
    EXPECT_EQ(copy.takeDirtyRegion(0), (Region{4, 8}));
    EXPECT_EQ(copy.takeDirtyRegion(1), Region{});
    // The copy has its own ranges: index 0 was taken from the copy above, yet the source still
    // returns it in full.
    EXPECT_EQ(buffer.takeDirtyRegion(2), (Region{4, 8}));
    EXPECT_EQ(buffer.takeDirtyRegion(0), (Region{4, 8}));

    Glimra::Buffer moved(std::move(buffer));
    EXPECT_EQ(moved.dataSize(), 8u);
    // The lookup by id must return the new object's address; an entry that still pointed at the
    // moved-from buffer would dangle once that is destroyed.
    EXPECT_EQ(Glimra::RenderManager::getResource<Glimra::Buffer>(moved.resourceId()), &moved);
  }

  // A render thread whose index has no range (a driver drawing before it
  // is registered, or past the registered count) finds the buffer clean,
  // as textures do, instead of reading past the ranges.
  TEST(Buffer, TakeBeyondTheDriversIsClean)
  {
    ThreeDrivers drivers;
    Glimra::Buffer buffer;
    buffer.invalidateRegion(0, 16);
    // With three drivers the valid indexes are 0 to 2, so 3 is the first one outside.
    for (unsigned index : {3u, 7u, 1000u})
      EXPECT_EQ(buffer.takeDirtyRegion(index), Region{}) << index;
    // The last valid index still holds its range, so the takes outside the ranges changed nothing.
    EXPECT_EQ(buffer.takeDirtyRegion(2), (Region{0, 16}));
  }

  // Every addAttribute<T> member: GL type, component count and size.
  TEST(VertexDescription, AllAttributeTypes)
  {
    struct Row
    {
      const char* name;
      // The attribute type is a template argument and cannot be stored as a value, so each row
      // wraps its own call.
      std::function<void(Glimra::VertexDescription&)> add;
      // The OpenGL enum value of one component, from 0x1400 for GL_BYTE to 0x140A for GL_DOUBLE.
      uint32_t type;
      int count;
      // Bytes of the whole attribute, not of one component: three doubles are 24.
      int size;
    };
    using D = Glimra::VertexDescription;
    // Captured by reference in the lambdas, so it has to live as long as the rows.
    const QString n = QStringLiteral("a");
    const Row rows[] = {
      {"char", [&](D& d) { d.addAttribute<char>(n); }, 0x1400, 1, 1},
      {"uchar", [&](D& d) { d.addAttribute<unsigned char>(n); }, 0x1401, 1, 1},
      {"short", [&](D& d) { d.addAttribute<short>(n); }, 0x1402, 1, 2},
      {"ushort", [&](D& d) { d.addAttribute<unsigned short>(n); }, 0x1403, 1, 2},
      {"int", [&](D& d) { d.addAttribute<int>(n); }, 0x1404, 1, 4},
      {"uint", [&](D& d) { d.addAttribute<unsigned int>(n); }, 0x1405, 1, 4},
      {"float", [&](D& d) { d.addAttribute<float>(n); }, 0x1406, 1, 4},
      {"double", [&](D& d) { d.addAttribute<double>(n); }, 0x140A, 1, 8},
      {"vec2 uchar", [&](D& d) { d.addAttribute<Geomi::Vector2T<unsigned char>>(n); }, 0x1401, 2, 2},
      {"vec2 ushort", [&](D& d) { d.addAttribute<Geomi::Vector2T<unsigned short>>(n); }, 0x1403, 2, 4},
      {"vec2 int", [&](D& d) { d.addAttribute<Geomi::Vector2T<int>>(n); }, 0x1404, 2, 8},
      {"vec2 uint", [&](D& d) { d.addAttribute<Geomi::Vector2T<unsigned int>>(n); }, 0x1405, 2, 8},
      {"vec2 float", [&](D& d) { d.addAttribute<Geomi::Vector2T<float>>(n); }, 0x1406, 2, 8},
      {"vec2 double", [&](D& d) { d.addAttribute<Geomi::Vector2T<double>>(n); }, 0x140A, 2, 16},
      {"vec3 uchar", [&](D& d) { d.addAttribute<Geomi::Vector3T<unsigned char>>(n); }, 0x1401, 3, 3},
      {"vec3 ushort", [&](D& d) { d.addAttribute<Geomi::Vector3T<unsigned short>>(n); }, 0x1403, 3, 6},
      {"vec3 int", [&](D& d) { d.addAttribute<Geomi::Vector3T<int>>(n); }, 0x1404, 3, 12},
      {"vec3 uint", [&](D& d) { d.addAttribute<Geomi::Vector3T<unsigned int>>(n); }, 0x1405, 3, 12},
      {"vec3 float", [&](D& d) { d.addAttribute<Geomi::Vector3T<float>>(n); }, 0x1406, 3, 12},
      {"vec3 double", [&](D& d) { d.addAttribute<Geomi::Vector3T<double>>(n); }, 0x140A, 3, 24},
      {"vec4 uchar", [&](D& d) { d.addAttribute<Geomi::Vector4T<unsigned char>>(n); }, 0x1401, 4, 4},
      {"vec4 ushort", [&](D& d) { d.addAttribute<Geomi::Vector4T<unsigned short>>(n); }, 0x1403, 4, 8},
      {"vec4 int", [&](D& d) { d.addAttribute<Geomi::Vector4T<int>>(n); }, 0x1404, 4, 16},
      {"vec4 uint", [&](D& d) { d.addAttribute<Geomi::Vector4T<unsigned int>>(n); }, 0x1405, 4, 16},
      {"vec4 float", [&](D& d) { d.addAttribute<Geomi::Vector4T<float>>(n); }, 0x1406, 4, 16},
      {"vec4 double", [&](D& d) { d.addAttribute<Geomi::Vector4T<double>>(n); }, 0x140A, 4, 32},
    };
    // Eight scalar types plus six component types for each of the three vector sizes: 8 + 18 = 26.
    // A new attribute type needs a row and a new count here.
    EXPECT_EQ(std::size(rows), 26u);
    for (const Row& row : rows)
    {
      Glimra::VertexDescription description;
      // Fills bytes 0 to 4, so the tested attribute must land at offset 4; on its own it would sit
      // at 0, which a missing offset calculation would give as well.
      description.addAttribute<float>(QStringLiteral("lead"));
      row.add(description);
      ASSERT_EQ(description.attributeCount(), 2u) << row.name;
      const Glimra::VertexAttribute a = description.attribute(1);
      EXPECT_EQ(a.type, row.type) << row.name;
      EXPECT_EQ(a.count, row.count) << row.name;
      EXPECT_EQ(a.size, row.size) << row.name;
      EXPECT_EQ(a.offset, 4) << row.name;
      EXPECT_FALSE(a.normalized) << row.name;
      // Attributes are packed without padding: the char row makes a vertex of 5 bytes and the vec3
      // uchar row one of 7.
      EXPECT_EQ(description.vertexSize(), unsigned(4 + row.size)) << row.name;
    }
  }

  // vec2, vec2, vec4, float, float lie at 0, 8, 16, 32, 36 in 40 bytes;
  // removing keeps the others' offsets.
  TEST(VertexDescription, LayoutAndRemoval)
  {
    Glimra::VertexDescription d;
    EXPECT_EQ(d.vertexSize(), 0u);
    d.addAttribute<Geomi::Vector2f>(QStringLiteral("position"));
    d.addAttribute<Geomi::Vector2f>(QStringLiteral("uv"));
    d.addAttribute<Geomi::Vector4f>(QStringLiteral("colour"));
    d.addAttribute<float>(QStringLiteral("größe"));
    d.addAttribute<float>(QStringLiteral("depth"));
    // Each offset is the sum of the sizes before it: 8, 8 + 8 = 16, 16 + 16 = 32 and 32 + 4 = 36.
    const int offsets[] = {0, 8, 16, 32, 36};
    for (size_t i = 0; i < 5; ++i)
      EXPECT_EQ(d.attribute(i).offset, offsets[i]) << i;
    EXPECT_EQ(d.vertexSize(), 40u);
    // Names are stored as UTF-8 bytes, so the five characters take seven bytes here; lookup still
    // goes by the QString.
    EXPECT_EQ(d.attribute(3).name, QStringLiteral("größe").toUtf8());
    ASSERT_NE(d.findAttribute(QStringLiteral("größe")), nullptr);
    EXPECT_EQ(d.findAttribute(QStringLiteral("größe"))->offset, 32);
    EXPECT_EQ(d.findAttribute(QStringLiteral("missing")), nullptr);

    Glimra::VertexDescription two;
    two.addAttribute<float>(QStringLiteral("a"));
    two.addAttribute<Geomi::Vector3f>(QStringLiteral("b"));
    two.removeAttribute(QStringLiteral("a"));
    // Removing an unknown name is allowed and changes nothing.
    two.removeAttribute(QStringLiteral("none"));
    ASSERT_EQ(two.attributeCount(), 1u);
    EXPECT_EQ(two.attribute(0).name, QByteArray("b"));
    EXPECT_EQ(two.attribute(0).offset, 4);
    // Still 4 + 12 = 16 and not the 12 bytes of the remaining attribute, so vertex data that keeps
    // the removed field is still stepped through correctly.
    EXPECT_EQ(two.vertexSize(), 16u);
  }

  // The generation rules of vertex arrays.
  TEST(VertexArray, BindingAndGenerationRules)
  {
    Glimra::Buffer first;
    Glimra::Buffer second;
    Glimra::VertexDescription a;
    a.addAttribute<float>(QStringLiteral("a"));
    Glimra::VertexDescription b;
    b.addAttribute<Geomi::Vector2f>(QStringLiteral("b"));

    Glimra::VertexArray array;
    EXPECT_EQ(array.resourceType(), Glimra::RenderResource::TYPE_VERTEXARRAY);
    EXPECT_EQ(array.indexBuffer(), 0u);
    // The later checks are relative to this value, so they do not depend on the generation a new
    // array starts with.
    int g = array.generation();
    array.clear();
    EXPECT_EQ(array.generation(), g) << "clear on empty";
    array.removeBinding(first);
    EXPECT_EQ(array.generation(), g) << "remove without binding";
    array.addBinding(first, a);
    // Ignored because the buffer is already bound: the first description stays and the generation
    // does not move. Changing a layout therefore takes removeBinding first.
    array.addBinding(first, b);
    EXPECT_EQ(array.generation(), g + 1) << "second add of the same buffer";
    ASSERT_EQ(array.bindingCount(), 1u);
    // A binding refers to its buffer by resource id, not by pointer.
    EXPECT_EQ(array.binding(0).buffer, first.resourceId());
    EXPECT_EQ(array.binding(0).description.attribute(0).name, QByteArray("a"));
    array.addBinding(second, b);
    EXPECT_EQ(array.generation(), g + 2);
    array.removeBinding(first);
    EXPECT_EQ(array.generation(), g + 3);
    ASSERT_EQ(array.bindingCount(), 1u);
    EXPECT_EQ(array.binding(0).buffer, second.resourceId());
    array.setIndexBuffer(first);
    // Setting the same buffer again still counts, which takes the generation from g + 3 to g + 5.
    array.setIndexBuffer(first);
    EXPECT_EQ(array.generation(), g + 5) << "setIndexBuffer always raises";
    EXPECT_EQ(array.indexBuffer(), first.resourceId());
    array.clear();
    EXPECT_EQ(array.generation(), g + 6);
    EXPECT_EQ(array.bindingCount(), 0u);
  }

  // Uniform descriptions keep their entries in order.
  TEST(UniformDescription, KeepsEntries)
  {
    Glimra::UniformDescription d;
    d.addAttribute("colour", 3, 4);
    // A negative first number is kept as it is, not rejected or clamped.
    d.addAttribute("matrix", -1, 64);
    ASSERT_EQ(d.count(), 2u);
    EXPECT_EQ(d.entry(0).name, QByteArray("colour"));
    EXPECT_EQ(d.entry(1).first, -1);
    EXPECT_EQ(d.entry(1).second, 64);
  }

  // Codes 1 to 15 with the stored bytes (zero after the value) and the
  // transpose flag of the matrix codes; a default uniform has code 0.
  TEST(ShaderUniform, TypeCodes)
  {
    struct Row
    {
      Glimra::ShaderUniform uniform;
      int type;
      // A row fills either this list or the next one, and the one that is not empty supplies the
      // expected bytes. Unsigned values go into the signed list, since small ones have the same
      // bits.
      std::vector<float> floats;
      std::vector<int32_t> ints;
    };
    // Codes run in groups by component type, then by size: 1 to 4 int, 5 to 8 unsigned, 9 to 12
    // float, 13 to 15 the square matrices. Matrix values are stored in the order the constructor
    // took them.
    const Row rows[] = {
      {Glimra::ShaderUniform(-7), 1, {}, {-7}},
      {Glimra::ShaderUniform(Geomi::Vector2T<int>(1, 2)), 2, {}, {1, 2}},
      {Glimra::ShaderUniform(Geomi::Vector3T<int>(1, 2, 3)), 3, {}, {1, 2, 3}},
      {Glimra::ShaderUniform(Geomi::Vector4T<int>(1, 2, 3, 4)), 4, {}, {1, 2, 3, 4}},
      {Glimra::ShaderUniform(7u), 5, {}, {7}},
      {Glimra::ShaderUniform(Geomi::Vector2T<unsigned>(5, 6)), 6, {}, {5, 6}},
      {Glimra::ShaderUniform(Geomi::Vector3T<unsigned>(5, 6, 7)), 7, {}, {5, 6, 7}},
      {Glimra::ShaderUniform(Geomi::Vector4T<unsigned>(5, 6, 7, 8)), 8, {}, {5, 6, 7, 8}},
      {Glimra::ShaderUniform(0.5f), 9, {0.5f}, {}},
      {Glimra::ShaderUniform(Geomi::Vector2f(1, 2)), 10, {1, 2}, {}},
      {Glimra::ShaderUniform(Geomi::Vector3f(1, 2, 3)), 11, {1, 2, 3}, {}},
      {Glimra::ShaderUniform(Geomi::Vector4f(1, 2, 3, 4)), 12, {1, 2, 3, 4}, {}},
      {Glimra::ShaderUniform(Geomi::Matrix2f(1, 2, 3, 4)), 13, {1, 2, 3, 4}, {}},
      {Glimra::ShaderUniform(Geomi::Matrix3f(1, 2, 3, 4, 5, 6, 7, 8, 9)), 14, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
      {Glimra::ShaderUniform(Geomi::Matrix4f(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16)),
       15,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       {}},
    };
    for (const Row& row : rows)
    {
      // The checks run on a copy, so copying has to keep both the code and the bytes.
      const Glimra::ShaderUniform copy = row.uniform;
      EXPECT_EQ(copy.type(), row.type);
      // Zeroed over the full value size and compared in full, so leftover bytes behind a short
      // value fail: -7 uses 4 bytes and the rest must be 0. The size has to hold at least the 64
      // bytes of a 4x4 float matrix.
      unsigned char expected[Glimra::ShaderUniform::ValueBytes] = {};
      if (!row.floats.empty())
        std::memcpy(expected, row.floats.data(), row.floats.size() * 4);
      else
        std::memcpy(expected, row.ints.data(), row.ints.size() * 4);
      EXPECT_EQ(std::memcmp(copy.data(), expected, sizeof(expected)), 0) << "code " << row.type;
      EXPECT_EQ(Glimra::ShaderUniform::transposes(row.type), row.type >= 13) << "code " << row.type;
    }
    EXPECT_EQ(Glimra::ShaderUniform().type(), 0);
  }

  // The command records: defaults of a draw without indices, the field order
  // both sides rely on, and a multi-draw over three first vertices and counts.
  TEST(RenderCommand, Records)
  {
    const Glimra::RenderCommand command;
    EXPECT_FALSE(command.indexed);
    EXPECT_EQ(command.offset, 0u);
    EXPECT_EQ(command.vertexOffset, 0u);
    EXPECT_EQ(command.primitiveCount, 0u);
    EXPECT_EQ(command.primitiveSize, 1.0f);
    // These checks fix the order of the fields, not their exact positions.
    EXPECT_LT(offsetof(Glimra::RenderCommand, primitiveType), offsetof(Glimra::RenderCommand, uniformSizeBytes));
    EXPECT_LT(offsetof(Glimra::RenderCommand, uniformsEnd), offsetof(Glimra::RenderCommand, primitiveCount));
    EXPECT_LT(offsetof(Glimra::RenderCommand, primitiveCount), offsetof(Glimra::RenderCommand, primitiveSize));
    EXPECT_LT(offsetof(Glimra::RenderCommand, indexed), offsetof(Glimra::RenderCommand, offset));
    EXPECT_LT(offsetof(Glimra::RenderCommand, offset), offsetof(Glimra::RenderCommand, vertexOffset));
    // The multi-draw record starts with the same seven fields.
    EXPECT_EQ(offsetof(Glimra::MultiDrawCommand, uniformsEnd), offsetof(Glimra::RenderCommand, uniformsEnd));
    EXPECT_GT(offsetof(Glimra::MultiDrawCommand, drawCount), offsetof(Glimra::MultiDrawCommand, uniformsEnd));
    // Checked at compile time, so a change of field width stops the build of this test.
    static_assert(sizeof(Glimra::RenderCommand::primitiveCount) == 8);
    static_assert(sizeof(Glimra::RenderCommand::primitiveType) == 4);

    int32_t firsts[3] = {0, 10, 25};
    int32_t counts[3] = {4, 6, 3};
    Glimra::MultiDrawCommand multi;
    multi.primitiveType = Glimra::PRIMITIVE_LINE_STRIP;
    // Gives the number of entries in both arrays and has to match their length, since the loop
    // below relies on it alone.
    multi.drawCount = 3;
    multi.offsets = firsts;
    multi.counts = counts;
    int32_t total = 0;
    for (int i = 0; i < multi.drawCount; ++i)
      total += multi.counts[i] + multi.offsets[i];
    // First vertices 0 + 10 + 25 = 35 and counts 4 + 6 + 3 = 13 add up to 48.
    EXPECT_EQ(total, 48);
  }
}

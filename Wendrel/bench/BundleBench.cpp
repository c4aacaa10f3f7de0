// Encoding and decoding of each value kind through the type registry's
// serializers and deserializers, beside a memcpy of the same bytes. Every
// benchmark handles a batch of values per iteration and reports values per
// second, so the time per value is 1 / items_per_second.
#include <Wendrel/AttributeValueTypes.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/MetaTypes.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <Attrix/AttributeContainer.hpp>
#include <Attrix/AttributeGrid.hpp>
#include <Attrix/AttributeT.hpp>

#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace
{
  // Measures what the registry's type-driven coding costs per value. The benchmark argument picks
  // a value kind through makeKind, and one untimed setup builds the registry, the attribute and
  // the coding functions. The timed loops then run BATCH values through them: encode writes,
  // decode reads a bundle filled beforehand, and variantRoundTrip does both through QVariant.
  // copyBytes moves the same encoded bytes with memcpy, as the lower limit to compare with.
  constexpr int BATCH = 1000;

  // One value kind: an attribute holding a typical value and its type id.
  struct Kind
  {
    // Must be the registry's id for the attribute's type. decode creates its target from this id
    // but reads bytes written from the attribute, so a mismatch would decode the wrong type.
    unsigned int typeId;
    // Serializers are created from the bare pointer, so the Kind has to outlive them; the
    // benchmarks declare it first for that reason.
    std::unique_ptr<Attrix::Attribute> attribute;
  };

  // The index is the benchmark argument and follows the order of KIND_NAMES. Index 9 has no case
  // of its own and is handled by the default branch, as is any index out of range.
  Kind makeKind(const Wendrel::TypeRegistry& registry, int index)
  {
    switch (index)
    {
    case 0:
    {
      auto a = std::make_unique<Attrix::AttributeT<bool>>(nullptr, "b", true);
      return {1, std::move(a)};
    }
    case 1:
      return {3, std::make_unique<Attrix::AttributeT<float>>(nullptr, "f", 0.5f)};
    case 2:
      return {9, std::make_unique<Attrix::AttributeT<int>>(nullptr, "i", 42)};
    case 3:
      return {17, std::make_unique<Attrix::AttributeT<Geomi::Vector2f>>(nullptr, "v", Geomi::Vector2f(1, 2))};
    case 4:
      return {32, std::make_unique<Attrix::AttributeT<Geomi::Matrix4f>>(nullptr, "m")};
    case 5:
      return {35, std::make_unique<Attrix::AttributeT<QString>>(nullptr, "s", QStringLiteral("background-color"))};
    case 6:
      return {36,
              std::make_unique<Attrix::AttributeT<QStringList>>(
                nullptr, "l", QStringList{QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("gamma")})};
    case 7:
    {
      auto a = std::make_unique<Attrix::AttributeContainer<std::vector<float>>>();
      a->setValue(std::vector<float>(64, 0.25f));
      return {40, std::move(a)};
    }
    case 8:
    {
      auto a = std::make_unique<Attrix::AttributeGrid<unsigned char>>();
      // The memset below writes 4096 bytes, so a grid that could not be resized must not get that
      // far.
      if (!a->grid().resize(64, 64))
        std::abort();
      std::memset(a->grid().data(), 7, 64 * 64);
      return {45, std::move(a)};
    }
    default:
    {
      // Here the registry itself makes the attribute, with whatever value it starts with. The
      // returned pointer is owned by the caller.
      std::unique_ptr<Attrix::Attribute> a(registry.createAttribute(50));
      return {50, std::move(a)};
    }
    }
  }

  // Indexed directly by the benchmark argument, so it needs an entry for each value in the ranges
  // registered at the end.
  const char* const KIND_NAMES[] = {"bool", "float",     "int",       "vector2f",   "matrix4f",
                                    "text", "text list", "64 floats", "grid 64x64", "size"};

  // Reserving before the first write keeps repeated growth of the array out of the encoding time.
  // The single allocation is still counted, because callers do this inside the timed loop.
  Wendrel::BundleCore reserved(int bytes)
  {
    QByteArray storage;
    storage.reserve(bytes);
    return Wendrel::BundleCore(storage);
  }

  void encode(benchmark::State& state)
  {
    const Wendrel::TypeRegistry registry;
    const Kind kind = makeKind(registry, int(state.range(0)));
    unsigned int typeId = 0;
    unsigned int valueSize = 0;
    const Wendrel::Serializer serializer = registry.createSerializer(kind.attribute.get(), typeId, valueSize);
    // One value is encoded outside the timing to learn its size, which sets the reservation for
    // the batch and appears in the label.
    Wendrel::BundleCore one;
    Wendrel::BundleWriterCore probe(one);
    serializer(probe);
    const int size = one.packet().size();
    for (auto _ : state)
    {
      // Each iteration starts with an empty bundle; reusing one would let it grow with the
      // iteration count.
      Wendrel::BundleCore bundle = reserved(size * BATCH);
      Wendrel::BundleWriterCore writer(bundle);
      for (int i = 0; i < BATCH; ++i)
        serializer(writer);
      benchmark::DoNotOptimize(bundle.packet().constData());
    }
    // Each iteration counts as BATCH items, so 5 iterations report 5000 values.
    state.SetItemsProcessed(state.iterations() * BATCH);
    state.SetLabel(std::string(KIND_NAMES[state.range(0)]) + ", " + std::to_string(size) + " bytes");
  }

  void decode(benchmark::State& state)
  {
    const Wendrel::TypeRegistry registry;
    Kind kind = makeKind(registry, int(state.range(0)));
    unsigned int typeId = 0;
    unsigned int valueSize = 0;
    const Wendrel::Serializer serializer = registry.createSerializer(kind.attribute.get(), typeId, valueSize);
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    // Writes exactly as many values as each timed pass reads; fewer would send the reader past the
    // end of the bundle.
    for (int i = 0; i < BATCH; ++i)
      serializer(writer);
    // A second attribute receives the values, so the source stays untouched. It is overwritten
    // BATCH times per iteration and must live as long as the deserializer bound to it.
    std::unique_ptr<Attrix::Attribute> target(registry.createAttribute(kind.typeId));
    const Wendrel::Deserializer deserializer = registry.createDeserializer(kind.typeId, target.get());
    for (auto _ : state)
    {
      // A new reader starts at the beginning again, while the bundle itself is never refilled.
      Wendrel::BundleReaderCore reader(bundle);
      for (int i = 0; i < BATCH; ++i)
        deserializer(reader);
      benchmark::DoNotOptimize(reader.pos());
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
    state.SetLabel(KIND_NAMES[state.range(0)]);
  }

  // The floor: copying the encoded bytes of the batch.
  void copyBytes(benchmark::State& state)
  {
    const Wendrel::TypeRegistry registry;
    const Kind kind = makeKind(registry, int(state.range(0)));
    unsigned int typeId = 0;
    unsigned int valueSize = 0;
    const Wendrel::Serializer serializer = registry.createSerializer(kind.attribute.get(), typeId, valueSize);
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    for (int i = 0; i < BATCH; ++i)
      serializer(writer);
    const QByteArray& source = bundle.packet();
    std::vector<char> target(size_t(source.size()));
    // The division is exact only if the packet holds nothing but the values, each with the same
    // length, as they all come from one attribute. For example, 4000 bytes give 4 per value.
    const size_t each = size_t(source.size()) / BATCH;
    for (auto _ : state)
    {
      // One memcpy per value, not one for the whole block, keeps the number of steps equal to that
      // of the other benchmarks.
      for (int i = 0; i < BATCH; ++i)
        std::memcpy(target.data() + i * each, source.constData() + i * each, each);
      benchmark::DoNotOptimize(target.data());
      // Makes the compiler treat the copied bytes as read, so it cannot drop copies that write the
      // same data again.
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
    state.SetLabel(KIND_NAMES[state.range(0)]);
  }

  void variantRoundTrip(benchmark::State& state)
  {
    const Wendrel::TypeRegistry registry;
    const Kind kind = makeKind(registry, int(state.range(0)));
    unsigned int typeId = 0;
    unsigned int valueSize = 0;
    Wendrel::BundleCore one;
    Wendrel::BundleWriterCore probe(one);
    registry.createSerializer(kind.attribute.get(), typeId, valueSize)(probe);
    Wendrel::BundleReaderCore probeReader(one);
    // The variant to write is obtained by encoding the attribute once and decoding those bytes by
    // type id, so no conversion per kind is needed here.
    const QVariant value = registry.createVariantDeserializer(kind.typeId)(probeReader);
    const Wendrel::VariantSerializer write = registry.createVariantSerializer(kind.typeId);
    const Wendrel::VariantDeserializer read = registry.createVariantDeserializer(kind.typeId);
    for (auto _ : state)
    {
      Wendrel::BundleCore bundle = reserved(one.packet().size() * BATCH);
      Wendrel::BundleWriterCore writer(bundle);
      for (int i = 0; i < BATCH; ++i)
        write(writer, value);
      // Reads back what this iteration has just written, so one item stands for a write and a read
      // together.
      Wendrel::BundleReaderCore reader(bundle);
      for (int i = 0; i < BATCH; ++i)
        benchmark::DoNotOptimize(read(reader));
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
    state.SetLabel(KIND_NAMES[state.range(0)]);
  }
}

// Both ends are included, giving ten runs. A new kind needs a case in makeKind, a name in
// KIND_NAMES and a higher upper end in all four ranges.
BENCHMARK(encode)->DenseRange(0, 9);
BENCHMARK(decode)->DenseRange(0, 9);
BENCHMARK(copyBytes)->DenseRange(0, 9);
BENCHMARK(variantRoundTrip)->DenseRange(0, 9);

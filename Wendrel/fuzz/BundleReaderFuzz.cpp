// BundleReaderFuzz.cpp - libFuzzer target over every reader of untrusted
// bundle bytes: the cursor's primitive and bounded reads, the protocol header
// check, and the attribute and variant readers of every registered type id.
//
// The first input byte chooses the type id (and the maximum of the bounded
// reads); the rest is the bundle. Readers may refuse the bytes only with the
// exceptions of the bundle layer. Whatever a variant reader accepts must write
// back to bytes that read back to the same bytes, and an attribute that took a
// value must write exactly what the variant writer writes for it.
#include <Wendrel/Bundle.hpp>
#include <Wendrel/BundleReader.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/MetaTypes.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <Attrix/Attribute.hpp>
#include <Attrix/AttributeAlias.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

namespace
{
  const Wendrel::TypeRegistry& registry()
  {
    static const Wendrel::TypeRegistry instance = [] {
      // Messages are dropped: before logging starts they would pile up in
      // the start-up queue for the whole run.
      Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>());
      static const auto silence = Torvik::Trace::addFilter([](Torvik::Trace::Message&) { return true; }, -1e9f);
      return Wendrel::TypeRegistry();
    }();
    return instance;
  }

  const std::vector<unsigned int>& typeIds()
  {
    static const std::vector<unsigned int> ids = [] {
      std::vector<unsigned int> result;
      for (const auto& entry : registry().attributeFactories)
        result.push_back(entry.first);
      return result;
    }();
    return ids;
  }

  // Runs one read; refusals of the bundle layer are expected, anything else
  // (another exception kind) is a finding.
  template <typename F>
  bool attempt(F&& read)
  {
    try
    {
      read();
      return true;
    }
    catch (const std::out_of_range&)
    {
    }
    catch (const std::invalid_argument&)
    {
    }
    return false;
  }

  QByteArray encode(const Wendrel::VariantSerializer& write, const QVariant& value)
  {
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    write(writer, value);
    return bundle.packet();
  }

  [[noreturn]] void finding(const char* what, unsigned int typeId)
  {
    std::fprintf(stderr, "BundleReaderFuzz: %s (type id %u)\n", what, typeId);
    std::abort();
  }

  void fuzzPrimitives(const QByteArray& bytes, unsigned int max)
  {
    Wendrel::BundleReaderCore reader(bytes);
    while (!reader.atEnd())
    {
      const uint32_t before = reader.pos();
      QByteArray out;
      QString text;
      const bool ok = attempt([&] {
        switch (before % 16)
        {
        case 0:
          reader.read(out);
          break;
        case 4:
          reader.readBinary(out, max);
          break;
        case 8:
          reader.readString(out, max);
          break;
        default:
          reader.readString(text, max);
          break;
        }
      });
      if (ok && out.size() > int(bytes.size()))
        finding("a byte string larger than the bundle", 0);
      if (uint64_t(reader.pos()) > uint64_t(bytes.size()) + 3)
        finding("the cursor ran past the end", 0);
      if (reader.pos() == before)
        reader.read(uint32_t(std::min<uint64_t>(reader.remaining(), 4)));
    }
    attempt([&] {
      const Wendrel::Bundle bundle(bytes);
      Wendrel::BundleReader payload(bundle);
      while (!payload.atEnd())
        payload.readValue<uint32_t>();
    });
  }

  void fuzzType(unsigned int typeId, const QByteArray& bytes)
  {
    const Wendrel::TypeRegistry& types = registry();
    const Wendrel::VariantDeserializer readVariant = types.createVariantDeserializer(typeId);
    const Wendrel::VariantSerializer writeVariant = types.createVariantSerializer(typeId);

    QVariant value;
    Wendrel::BundleReaderCore variantReader(bytes);
    const bool variantOk = attempt([&] { value = readVariant(variantReader); });
    QByteArray canonical;
    if (variantOk)
    {
      canonical = encode(writeVariant, value);
      QVariant again;
      Wendrel::BundleReaderCore canonicalReader(canonical);
      if (!attempt([&] { again = readVariant(canonicalReader); }))
        finding("a written value does not read back", typeId);
      if (canonicalReader.pos() != uint32_t(canonical.size()))
        finding("a written value is not consumed exactly", typeId);
      if (encode(writeVariant, again) != canonical)
        finding("a value changes between two round trips", typeId);
    }

    std::unique_ptr<Attrix::Attribute> attribute(types.createAttribute(typeId));
    int changes = 0;
    attribute->addListener([&changes] { ++changes; });
    const Wendrel::Deserializer readAttribute = types.createDeserializer(typeId, attribute.get());
    Wendrel::BundleReaderCore attributeReader(bytes);
    const bool attributeOk = attempt([&] { readAttribute(attributeReader); });
    if (attributeOk != variantOk)
      finding("the attribute and the variant reader disagree", typeId);
    if (attributeOk)
    {
      if (attributeReader.pos() != variantReader.pos())
        finding("the attribute and the variant reader consume differently", typeId);
      unsigned int announced = 0;
      unsigned int size = 0;
      const Wendrel::Serializer writeAttribute = types.createSerializer(attribute.get(), announced, size);
      Wendrel::BundleCore written;
      Wendrel::BundleWriterCore writer(written);
      writeAttribute(writer);
      // A read either changes the attribute to the value read or, when the
      // value equals the one held (geometry values within their tolerance),
      // leaves the attribute as it was.
      QByteArray expected = canonical;
      if (changes == 0)
      {
        std::unique_ptr<Attrix::Attribute> fresh(types.createAttribute(typeId));
        Wendrel::BundleCore freshBytes;
        Wendrel::BundleWriterCore freshWriter(freshBytes);
        types.createSerializer(fresh.get(), announced, size)(freshWriter);
        expected = freshBytes.packet();
      }
      if (written.packet() != expected)
        finding("the attribute writes other bytes than the variant", typeId);
    }

    // The same bytes through an alias that has no target yet.
    Attrix::AttributeAlias alias(nullptr, "alias", nullptr);
    const Wendrel::Deserializer readLater = types.createDeserializer(typeId, &alias);
    Wendrel::BundleReaderCore aliasReader(bytes);
    if (attempt([&] { readLater(aliasReader); }) && attribute)
      alias.setAttribute(attribute.get());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  const std::vector<unsigned int>& ids = typeIds();
  const unsigned int typeId = ids[data[0] % ids.size()];
  const QByteArray bytes(reinterpret_cast<const char*>(data + 1), int(size - 1));
  fuzzPrimitives(bytes, data[0]);
  fuzzType(typeId, bytes);
  return 0;
}

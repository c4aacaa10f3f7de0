// Tandel/foldertree/ResourcePermissionsAttribute.cpp - the byte form and the
// registration of the resource-permissions attribute.
#include <Tandel/foldertree/ResourcePermissionsAttribute.hpp>

#include <Attrix/ArchiveElement.hpp>

#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleReaderCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <cstdint>
#include <stdexcept>

namespace Tandel
{
  namespace
  {
    // Moves a node's explicit permissions between the attribute's value and a flat sequence of
    // 32-bit words. Sending goes from write through this helper; receiving goes from read through
    // readEntries into a local value, which setValue then compares and announces. write and read
    // must keep the same field order, because nothing in the bytes names a field. The type
    // registry reaches both through the callbacks made in registerType.
    void writeWord(Wendrel::BundleWriterCore& writer, uint32_t word) { writer.writeData(&word, 4); }

    /// Reads `count` (id, level) pairs; the first entry of an id wins.
    PermissionEntries readEntries(Wendrel::BundleReaderCore& reader, uint32_t count)
    {
      PermissionEntries entries;
      for (uint32_t i = 0; i < count; ++i)
      {
        const int32_t id = reader.readValue<int32_t>();
        const uint32_t level = reader.readValue<uint32_t>();
        // The level is read unsigned, so one comparison also refuses negative numbers: -1 arrives
        // as 4294967295, above 4.
        if (level > uint32_t(Permission::Nobody))
          throw std::invalid_argument("Failed to parse AttributeResourcePermissions");
        // A repeated id has both its words consumed but adds nothing, so the map can end up
        // smaller than `count`.
        entries.emplace(id, PermissionEntry{Permission(level), 0});
      }
      return entries;
    }
  } // namespace

  AttributeResourcePermissions::AttributeResourcePermissions() = default;
  AttributeResourcePermissions::AttributeResourcePermissions(Attrix::Node* host, const QByteArray& name)
    : Attrix::Attribute(host, name)
  {
  }
  AttributeResourcePermissions::~AttributeResourcePermissions() = default;

  Attrix::ArchiveElement AttributeResourcePermissions::serialize(Attrix::Archive&) const { return {}; }

  bool AttributeResourcePermissions::deserialize(const Attrix::ArchiveElement&) { return false; }

  QString AttributeResourcePermissions::asString(bool* ok, Layer) const
  {
    if (ok)
      *ok = true;
    return toString(m_value);
  }

  QByteArray AttributeResourcePermissions::type() const { return QByteArrayLiteral("permissions"); }

  void AttributeResourcePermissions::setValue(const ResourcePermissions& value)
  {
    // Equality covers depths too. A value that differs just in an entry's depth is therefore
    // stored and announced as a change.
    if (&value == &m_value || value == m_value)
      return;
    // The new value is in place before the change is emitted, so a listener that asks for value()
    // gets the new one.
    m_value = value;
    emitChange();
  }

  // The size is 12 bytes of header plus 8 per entry: one user and two groups make 12 + 3 * 8 = 36
  // bytes.
  void AttributeResourcePermissions::write(Wendrel::BundleWriterCore& writer) const
  {
    writeWord(writer, m_value.editorsCanShare ? 1u : 0u);
    writeWord(writer, uint32_t(m_value.users.size()));
    writeWord(writer, uint32_t(m_value.groups.size()));
    for (const PermissionEntries* entries : {&m_value.users, &m_value.groups})
    {
      for (const auto& [id, entry] : *entries)
      {
        // A negative id keeps its bit pattern through the cast, and the reader's int32_t brings it
        // back unchanged.
        writeWord(writer, uint32_t(id));
        writeWord(writer, uint32_t(entry.permission));
      }
    }
  }

  void AttributeResourcePermissions::read(Wendrel::BundleReaderCore& reader)
  {
    // The bytes come from the peer. Too few of them are malformed input
    // like a bad level (an invalid argument, never the reader's range
    // error), and the counts are refused before anything is read or
    // allocated when their entries cannot all be there.
    if (reader.remaining() < 12)
      throw std::invalid_argument("Failed to parse AttributeResourcePermissions");
    // Parsing fills a local value, so an exception halfway through leaves m_value untouched and no
    // change is emitted.
    ResourcePermissions parsed;
    parsed.editorsCanShare = reader.readValue<uint32_t>() != 0;
    const uint32_t users = reader.readValue<uint32_t>();
    const uint32_t groups = reader.readValue<uint32_t>();
    // The sum is made in 64 bits because two large 32-bit counts would wrap and pass the test. Two
    // users and one group need 24 more bytes; bytes beyond that are not refused here.
    if (reader.remaining() < 8 * (uint64_t(users) + uint64_t(groups)))
      throw std::invalid_argument("Failed to parse AttributeResourcePermissions");
    parsed.users = readEntries(reader, users);
    parsed.groups = readEntries(reader, groups);
    setValue(parsed);
  }

  QByteArray AttributeResourcePermissions::serializedValue() const
  {
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    write(writer);
    return bundle.packet();
  }

  void AttributeResourcePermissions::registerType(Wendrel::TypeRegistry& registry)
  {
    registry.registerAttributeType<AttributeResourcePermissions>(
      TypeId,
      [](AttributeResourcePermissions* attribute) -> Wendrel::Serializer {
        // The callbacks capture the bare pointer, so they must not be called after the attribute
        // is destroyed.
        return [attribute](Wendrel::BundleWriterCore& writer) { attribute->write(writer); };
      },
      [](AttributeResourcePermissions* attribute) -> Wendrel::Deserializer {
        return [attribute](Wendrel::BundleReaderCore& reader) { attribute->read(reader); };
      },
      0);
  }
} // namespace Tandel

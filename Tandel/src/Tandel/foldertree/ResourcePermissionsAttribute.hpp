// Tandel/foldertree/ResourcePermissionsAttribute.hpp - the attribute type
// that carries a node's explicit permissions ("permission-overrides")
// through the attribute model and the binary bundle encoding.
//
// Byte form, 32-bit little-endian fields without padding: the
// editors-can-share flag (1 or 0; any non-zero value reads as set), the
// user count N, the group count M, then N (user id, level) pairs and M
// (group id, level) pairs by ascending id. Depths are not carried: every
// entry read has depth 0.
#pragma once

#include <Tandel/foldertree/ResourcePermissions.hpp>

#include <Attrix/Attribute.hpp>

namespace Wendrel
{
  class BundleReaderCore;
  class BundleWriterCore;
  class TypeRegistry;
}

namespace Tandel
{
  class AttributeResourcePermissions : public Attrix::Attribute
  {
  public:
    /// The type id in bundle type registries: the largest 24-bit id.
    static constexpr unsigned int TypeId = 16777215;

    AttributeResourcePermissions();
    AttributeResourcePermissions(Attrix::Node* host, const QByteArray& name);
    ~AttributeResourcePermissions() override;

    /// Not written to archives: an empty element.
    Attrix::ArchiveElement serialize(Attrix::Archive& archive) const override;
    /// Not read from archives: false.
    bool deserialize(const Attrix::ArchiveElement& element) override;
    /// The text form of the value; sets `ok` when given.
    QString asString(bool* ok = nullptr, Layer layer = CURRENT_VALUE) const override;
    /// "permissions".
    QByteArray type() const override;

    [[nodiscard]] const ResourcePermissions& value() const { return m_value; }
    /// Replaces the value and emits the change, unless it is equal.
    void setValue(const ResourcePermissions& value);

    void write(Wendrel::BundleWriterCore& writer) const;
    /// Parses the byte form and applies it like `setValue`. A level outside
    /// 0 to 4, or fewer bytes than the header and the counted entries need,
    /// throws std::invalid_argument "Failed to parse
    /// AttributeResourcePermissions" and leaves the value as it was; counts
    /// beyond the bytes are refused before anything is allocated.
    void read(Wendrel::BundleReaderCore& reader);
    /// The byte form.
    [[nodiscard]] QByteArray serializedValue() const;

    static void registerType(Wendrel::TypeRegistry& registry);

  private:
    ResourcePermissions m_value;
  };
} // namespace Tandel

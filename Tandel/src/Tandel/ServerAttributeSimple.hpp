// Tandel/ServerAttributeSimple.hpp - a single-valued server attribute: one
// value in the type registry's encoding and a has-value flag.
#pragma once

#include <Tandel/ServerAttribute.hpp>

#include <functional>

class QVariant;

namespace Attrix
{
  class Attribute;
}

namespace Wendrel
{
  class BundleReaderCore;
}

namespace Tandel
{
  class ServerAttributeSimple : public ServerAttribute
  {
  public:
    /// The connection id that server-side writes pass (all bits set): never
    /// a lock holder, so a value under a client's lock stays the client's.
    static constexpr uint32_t ServerClientId = 0xffffffffu;

    /// Without a value.
    ServerAttributeSimple(ServerDocument* document, const QByteArray& name, uint32_t type);
    /// With a value (also an empty one).
    ServerAttributeSimple(ServerDocument* document, const QByteArray& name, const QByteArray& serializedValue,
                          uint32_t type);
    /// Reports the destruction to the document (asset bookkeeping).
    ~ServerAttributeSimple() override;

    ServerAttributeSimple* asSimpleAttribute() override;

    /// Bytes equal to the held ones change nothing (true). While another
    /// client holds the lock: false. Otherwise stores them, runs the hooks
    /// and, when the host node is attached, tells the document and stores
    /// the value through the host's persistent storage; true.
    virtual bool setSerializedValue(const QByteArray& value, uint32_t clientId);
    [[nodiscard]] const QByteArray& serializedValue() const { return m_value; }

    /// Serializes the toolkit attribute with the document's type registry
    /// and sets it. Throws std::invalid_argument for an attribute of another
    /// type; logs and does nothing without a document.
    void setValueFromAttr(Attrix::Attribute& source, uint32_t clientId);
    /// Decodes the held value into `target`, which must be of this type.
    /// Throws when the bytes do not decode or the registry has no reader.
    void valueToAttr(Attrix::Attribute& target) const;
    /// Whether the held bytes decode as a value of the type.
    [[nodiscard]] bool isValid() const;
    [[nodiscard]] bool isValid(const QByteArray& bytes) const;
    /// Invalid (logged) when the registry has no reader for the type.
    [[nodiscard]] QVariant asVariant() const;

    static std::shared_ptr<ServerAttributeSimple> createAttr(ServerDocument* document, const QByteArray& name,
                                                             Attrix::Attribute& value);

  private:
    QByteArray m_value;
    std::function<QVariant(Wendrel::BundleReaderCore&)> m_decoder;
  };
} // namespace Tandel

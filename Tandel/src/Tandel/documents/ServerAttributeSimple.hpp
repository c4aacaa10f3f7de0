// Tandel/documents/ServerAttributeSimple.hpp - a single-valued server attribute: one
// value in the type registry's encoding and a has-value flag.
#pragma once

#include <Tandel/documents/ServerAttribute.hpp>

#include <QtCore/QString>

#include <functional>
#include <optional>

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
    /// Without a value.
    ServerAttributeSimple(ServerDocument* document, const QByteArray& name, uint32_t type);
    /// With a value (also an empty one).
    ServerAttributeSimple(ServerDocument* document, const QByteArray& name, const QByteArray& serializedValue,
                          uint32_t type);
    /// Reports the destruction to the document (asset bookkeeping).
    ~ServerAttributeSimple() override;

    ServerAttributeSimple* asSimpleAttribute() override;

    /// In this order: bytes equal to the held ones change nothing (true; no
    /// lock test, no hook, no notification, no store). While a client other
    /// than `clientId` holds the lock (0 free; the server's
    /// `ServerClientId` never holds one): false. More bytes than
    /// `maxValueBytes()`: false (logged). Otherwise stores them, sets the
    /// has-value flag, runs the hooks in attach order (whether or not the
    /// host is attached), and, when the host node is attached, tells the
    /// document (`ServerDocument::attributeChanged`) and then stores the
    /// value through `ServerNode::persistentStorageFor`; true. Without a
    /// host only the hooks run.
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

    /// The held value decoded as T; empty when no value was ever set, the
    /// type does not fit or the bytes do not decode. Instances: QString
    /// (text and asset), int, int64_t, bool.
    template <typename T>
    [[nodiscard]] std::optional<T> value() const;
    [[nodiscard]] std::optional<QString> stringValue() const { return value<QString>(); }
    [[nodiscard]] std::optional<int> intValue() const { return value<int>(); }

    static std::shared_ptr<ServerAttributeSimple> createAttr(ServerDocument* document, const QByteArray& name,
                                                             Attrix::Attribute& value);

  private:
    QByteArray m_value;
    std::function<QVariant(Wendrel::BundleReaderCore&)> m_decoder;
  };
} // namespace Tandel

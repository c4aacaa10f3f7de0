// Tandel/ServerAttribute.hpp - attribute values of server nodes, kept as the
// bytes of their bundle encoding with the type id of the type registry.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <memory>

class QVariant;

namespace Tandel
{
  class ServerAttributeSimple;
  class ServerAttributeVectorContainer;
  class ServerDocument;
  class ServerNode;

  class ServerAttribute
  {
  public:
    ServerAttribute(const std::shared_ptr<ServerDocument>& document, const QByteArray& name, unsigned int type);
    virtual ~ServerAttribute();
    ServerAttribute(const ServerAttribute&) = delete;
    ServerAttribute& operator=(const ServerAttribute&) = delete;

    /// Null when the attribute is not of that kind.
    virtual ServerAttributeSimple* asSimple() { return nullptr; }
    virtual ServerAttributeVectorContainer* asVector() { return nullptr; }

    [[nodiscard]] const QByteArray& name() const { return m_name; }
    [[nodiscard]] ServerNode* host() const { return m_host; }
    void setHost(ServerNode* host) { m_host = host; }
    [[nodiscard]] unsigned int type() const { return m_type; }
    [[nodiscard]] bool valueHasBeenSet() const { return m_valueSet; }
    [[nodiscard]] bool isPersistent() const { return m_persistent; }
    void setPersistent(bool persistent) { m_persistent = persistent; }
    [[nodiscard]] std::shared_ptr<ServerDocument> document() const { return m_document.lock(); }

  protected:
    void markValueSet() { m_valueSet = true; }

  private:
    std::weak_ptr<ServerDocument> m_document;
    QByteArray m_name;
    ServerNode* m_host = nullptr;
    unsigned int m_type;
    bool m_valueSet = false;
    bool m_persistent = true;
  };

  class ServerAttributeSimple : public ServerAttribute
  {
  public:
    /// Empty bytes leave the value unset.
    ServerAttributeSimple(const std::shared_ptr<ServerDocument>& document, const QByteArray& name,
                          const QByteArray& serialized, unsigned int type);
    ServerAttributeSimple* asSimple() override { return this; }

    [[nodiscard]] const QByteArray& serialized() const { return m_bytes; }
    /// Replaces the value; `record` true also writes it to the storage.
    void setSerialized(const QByteArray& bytes, bool record);
    /// The value read with the registry's variant reader of the type; an
    /// invalid variant (logged) when the registry has none.
    [[nodiscard]] QVariant asVariant() const;

  private:
    QByteArray m_bytes;
  };

  class ServerAttributeVectorContainer : public ServerAttribute
  {
  public:
    /// `serialized` holds `count` element encodings back to back; they are
    /// split by the element type's size (a variable-size element starts with
    /// its 32-bit byte count). Bytes that do not split so are dropped (logged).
    ServerAttributeVectorContainer(const std::shared_ptr<ServerDocument>& document, const QByteArray& name,
                                   const QByteArray& serialized, int count, unsigned int type);
    ServerAttributeVectorContainer* asVector() override { return this; }

    [[nodiscard]] unsigned int elementType() const { return type() & 0x00ffffff; }
    [[nodiscard]] int size() const { return int(m_elements.size()); }
    [[nodiscard]] QByteArray values() const;
    [[nodiscard]] const QByteArray& element(int index) const { return m_elements[index]; }
    [[nodiscard]] QVariant elementAsVariant(int index) const;

    /// Each with `record` true also changes the stored value (inserts and
    /// changes after the element is in place, erases before it goes).
    void elementInsert(int index, const QByteArray& bytes, bool record);
    void elementChange(int index, const QByteArray& bytes, bool record);
    void elementErase(int index, bool record);

  private:
    QList<QByteArray> m_elements;
  };
} // namespace Tandel

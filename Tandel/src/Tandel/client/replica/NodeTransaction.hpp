// Tandel/client/replica/NodeTransaction.hpp - one local edit of an open document,
// committed as one server transaction.
//
// Make one on the stack, add, delete and move nodes and set attribute values
// through it, then `commit`: the future completes when the server has applied
// the whole edit, or fails with the exception its answer names. Nothing is
// applied to the local replica by the transaction itself. It never throws for
// an ordinary failure: the first failure is kept as a text, later operations
// do nothing, and `commit` fails with that text.
#pragma once

#include <Attrix/AttributeT.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace Attrix
{
  class Attribute;
  class AttributeLocation2f;
} // namespace Attrix

namespace Geomi
{
  template <typename T>
  class Vector2T;
}

namespace Tandel
{
  class AttributeResourcePermissions;
  class DocumentConnection;
  class DocumentConnectionInternal;
  class Element;
  struct ResourcePermissions;

  class NodeTransaction
  {
  public:
    /// Opens a local transaction on the handle's replica, or records why not.
    explicit NodeTransaction(DocumentConnection& document);
    /// The same on a replica directly.
    explicit NodeTransaction(std::shared_ptr<DocumentConnectionInternal> replica);
    /// Rolls back a transaction that `commit` did not hand over.
    ~NodeTransaction();
    NodeTransaction(const NodeTransaction&) = delete;
    NodeTransaction& operator=(const NodeTransaction&) = delete;

    /// Introduces the node, its subtree and attributes under `parent`. The
    /// element stays the node: once the server applies the commit the
    /// replica's tree holds and owns it, and deleting it (also before the
    /// answer) sends the node's deletion.
    void addNode(Element& node, const Element& parent);
    void deleteNode(const Element& node);
    /// A null parent: no host.
    void reparentNode(const Element& node, const Element* newParent);

    void setAttributeValue(const Attrix::AttributeLocation2f& target, const Geomi::Vector2T<float>& value);
    void setAttributeValue(const AttributeResourcePermissions& target, const ResourcePermissions& value);
    template <typename T>
    void setAttributeValue(const Attrix::AttributeT<T>& target, const T& value)
    {
      Attrix::AttributeT<T> temporary(nullptr, QByteArray());
      temporary.setValue(value, Attrix::Attribute::USER);
      setAttributeValueImpl(target, temporary);
    }
    /// Replaces the whole content of a vector attribute.
    template <typename Vector, typename T>
    void setVectorAttributeValue(const Vector& target, const std::vector<T>& values)
    {
      static_assert(std::is_trivially_copyable_v<T>, "elements travel as their memory image");
      QByteArray bytes(int(values.size() * sizeof(T)), Qt::Uninitialized);
      if (!values.empty())
        std::memcpy(bytes.data(), values.data(), values.size() * sizeof(T));
      setVectorAttributeValueImpl(target, bytes, uint32_t(values.size()));
    }

    void useDocumentPassword(const QByteArray& document, const QString& password);
    void useDocumentPasswords(QHash<QByteArray, QString> passwords);

    /// Hands the transaction to the replica; call once, last.
    Async::Future<Async::Unit> commit();

    /// The first failure; empty while the transaction is usable.
    [[nodiscard]] const QString& errorText() const;

  private:
    void setAttributeValueImpl(const Attrix::Attribute& target, Attrix::Attribute& temporary);
    void setVectorAttributeValueImpl(const Attrix::Attribute& target, const QByteArray& bytes, uint32_t count);
    void fail(const QString& text);

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel

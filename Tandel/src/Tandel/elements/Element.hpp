// Tandel/elements/Element.hpp - the base class of every node of a client document.
#pragma once

#include <Attrix/Node.hpp>
#include <Torvik/base/NotCopyable.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <memory>

namespace Tandel
{
  class DocumentConnection;

  /// A node of a client's document replica. The client makes elements
  /// through an ElementFactory by the node's type name; the data model's item
  /// classes derive from it.
  class Element : public Attrix::Node, public Patterns::NotCopyable
  {
  public:
    Element();
    /// Takes over the other element's node (name, children, events) and its
    /// fields; the other element is left empty.
    Element(Element&& other);
    ~Element() override;

    /// Gives a node without a stored name a new UUID name and keeps it in
    /// `storedName`; a node with a stored name gets that name back. So a
    /// second call keeps the name.
    void initName();
    /// The name `initName` gave the node; empty until then.
    const QByteArray& storedName() const { return m_storedName; }

    /// Bits 0 and 1 tell the client's node and attribute monitors which
    /// events and changes of the element they follow; the built-in types
    /// leave the word 0.
    uint32_t flags() const { return m_flags; }

    /// The open document that holds the element; empty when it is in no
    /// client document or the document is gone. (Defined with the client's
    /// document handle.)
    [[nodiscard]] std::shared_ptr<DocumentConnection> documentConnection() const;

    /// The element of the same open document that the document knows by
    /// `guid`, or failing that the one whose node name is `guid` (references
    /// such as a slide's content hold either), when it is a `T`; null outside
    /// an open document, for an empty text or when nothing matches.
    template <typename T>
    [[nodiscard]] T* findByGuid(const QByteArray& guid) const;
    /// An element of the same open document whose node name is `name`; null
    /// outside an open document or when none has that name.
    [[nodiscard]] Element* findFirstByName(const QByteArray& name) const;

    /// Called when the element becomes part of a client document; nothing
    /// here, item classes override it.
    virtual void initialize(DocumentConnection& connection);

  protected:
    void setFlags(uint32_t flags) { m_flags = flags; }

  private:
    QByteArray m_storedName;
    uint32_t m_flags = 0;
  };

  // Defined with the client's document handle, which elements cannot see.
  template <>
  Element* Element::findByGuid<Element>(const QByteArray& guid) const;

  template <typename T>
  T* Element::findByGuid(const QByteArray& guid) const
  {
    return dynamic_cast<T*>(findByGuid<Element>(guid));
  }
} // namespace Tandel

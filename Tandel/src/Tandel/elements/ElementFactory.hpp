// Tandel/elements/ElementFactory.hpp - makes the elements of one document type by
// type name and keeps the attribute groups of each type.
#pragma once

#include <Tandel/base/ObjectFactoryT.hpp>
#include <Tandel/elements/AttributeGroups.hpp>
#include <Tandel/elements/Element.hpp>

#include <QtCore/QByteArray>

#include <functional>
#include <map>
#include <memory>

namespace Tandel
{
  extern template class ObjectFactoryT<QByteArray, Element>;

  /// The element classes of one document type. A fresh factory knows the
  /// built-in types "node" (Element), "asset_container" (AssetContainer) and
  /// "asset_node" (AssetNode); the data model registers its item classes at
  /// start-up, and from then on the factory is only read, on the thread that
  /// owns the client documents. An unknown type name makes no element: the
  /// caller logs and skips that node. A copy duplicates the registrations and
  /// shares the AttributeGroups objects.
  class ElementFactory : public ObjectFactoryT<QByteArray, Element>
  {
  public:
    using TransientRootCreator = std::function<std::unique_ptr<Element>()>;

    ElementFactory();

    /// Registers `T` under the type name; true when it was registered now,
    /// false when the name or the class was registered already (the first
    /// registration stays). In either case non-empty `groups` become the
    /// groups of the type name, replacing earlier ones.
    template <typename T>
    bool registerElementType(const QByteArray& typeName, AttributeGroupsPtr groups = AttributeGroupsPtr())
    {
      const bool registered = registerType<T>(typeName);
      if (groups)
        m_attributeGroups[typeName] = std::move(groups);
      return registered;
    }

    /// The groups of the type name, or an empty pointer. A name may have
    /// groups without being registered, and a registered type may have none.
    AttributeGroupsPtr findAttributeGroupsForType(const QByteArray& typeName) const;

    /// The local, never synchronised root of a client document: made by the
    /// transient-root creator when one is set, else a plain Element. Owned by
    /// the caller.
    std::unique_ptr<Element> createTransientRoot() const;
    void setTransientRootCreator(TransientRootCreator creator);
    /// Makes `T` the transient root: registered under the name unless the
    /// name is taken (then the name only names the class), and the creator
    /// makes a new T.
    template <typename T>
    void setTransientRootType(const QByteArray& typeName)
    {
      if (factories().count(typeName))
        nameClass<T>(typeName);
      else
        add<T>(typeName);
      setTransientRootCreator([] { return std::unique_ptr<Element>(new T()); });
    }

    /// The root of a document this client makes without one: made by the
    /// document-root creator when one is set, else the plain "node" type.
    /// The server takes a root only of a node type its document type
    /// declares, so a document type whose roots are of their own class sets
    /// that class here. Owned by the caller.
    std::unique_ptr<Element> createDocumentRoot() const;
    void setDocumentRootCreator(TransientRootCreator creator);
    /// Makes `T` the root of new documents, registered under the name as
    /// `setTransientRootType` registers the transient root.
    template <typename T>
    void setDocumentRootType(const QByteArray& typeName)
    {
      if (factories().count(typeName))
        nameClass<T>(typeName);
      else
        add<T>(typeName);
      setDocumentRootCreator([] { return std::unique_ptr<Element>(new T()); });
    }

  private:
    TransientRootCreator m_transientRootCreator;
    TransientRootCreator m_documentRootCreator;
    std::map<QByteArray, AttributeGroupsPtr> m_attributeGroups;
  };

  using ElementFactoryPtr = std::shared_ptr<ElementFactory>;
} // namespace Tandel

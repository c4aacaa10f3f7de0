// Tandel/elements/ElementFactory.cpp - the built-in element types, the transient root and
// the root of new documents.
#include <Tandel/elements/ElementFactory.hpp>

#include <Tandel/elements/AssetContainer.hpp>
#include <Tandel/elements/AssetNode.hpp>

namespace Tandel
{
  // The one instantiation of this template; the `extern template` line in the header makes other
  // source files link to it.
  template class ObjectFactoryT<QByteArray, Element>;

  ElementFactory::ElementFactory()
  {
    // The first registration of a name stays, so a later class can't take over these three names.
    // They start without attribute groups, but registering a name again with groups still attaches
    // them.
    registerElementType<Element>("node");
    registerElementType<AssetContainer>("asset_container");
    registerElementType<AssetNode>("asset_node");
  }

  AttributeGroupsPtr ElementFactory::findAttributeGroupsForType(const QByteArray& typeName) const
  {
    auto it = m_attributeGroups.find(typeName);
    return it == m_attributeGroups.end() ? AttributeGroupsPtr() : it->second;
  }

  std::unique_ptr<Element> ElementFactory::createTransientRoot() const
  {
    // An empty std::function tests false and leads to the plain Element. The result of a creator
    // that is set is passed on as it is.
    if (m_transientRootCreator)
      return m_transientRootCreator();
    return std::make_unique<Element>();
  }

  void ElementFactory::setTransientRootCreator(TransientRootCreator creator)
  {
    m_transientRootCreator = std::move(creator);
  }

  std::unique_ptr<Element> ElementFactory::createDocumentRoot() const
  {
    // The creator comes first, then whatever class is registered as "node"; the plain Element is
    // made only if the factory returns null for that name.
    if (m_documentRootCreator)
      return m_documentRootCreator();
    if (auto root = create("node"))
      return root;
    return std::make_unique<Element>();
  }

  void ElementFactory::setDocumentRootCreator(TransientRootCreator creator)
  {
    m_documentRootCreator = std::move(creator);
  }
} // namespace Tandel

// Tandel/ServerNodeTypes.cpp - the node-type definitions of document types.
#include <Tandel/ServerNodeTypes.hpp>

#include <Torvik/Trace.hpp>

namespace Tandel
{
  void ServerDocumentNodeTypes::addType(const QByteArray& name, const ServerNodeTypeDefinition& definition)
  {
    // A name joins the list only the first time, so adding A, B and A again replaces A's
    // definition and leaves the names as A, B.
    if (!m_types.contains(name))
      m_names << name;
    m_types.insert(name, definition);
  }

  ServerNodeTypeDefinition ServerDocumentNodeTypes::type(const QByteArray& name) const
  {
    const auto it = m_types.constFind(name);
    if (it == m_types.constEnd())
    {
      Torvik::Trace::error("ServerDocumentNodeTypes::type # Unknown node type %s", name.constData());
      return ServerNodeTypeDefinition();
    }
    return it.value();
  }

  void ServerDocumentTypes::addDocumentType(const QByteArray& name, std::shared_ptr<ServerDocumentNodeTypes> types)
  {
    if (!m_types.contains(name))
      m_names << name;
    m_types.insert(name, std::move(types));
  }

  std::shared_ptr<ServerDocumentNodeTypes> ServerDocumentTypes::documentType(const QByteArray& name) const
  {
    // An absent name gives a default-constructed pointer, which is null. Nothing is logged, and a
    // stored null pointer looks the same to the caller.
    return m_types.value(name);
  }
} // namespace Tandel

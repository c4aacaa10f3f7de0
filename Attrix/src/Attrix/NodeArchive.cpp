// The archive form of Attrix::Node and its XML helpers.

#include <Attrix/Node.hpp>

#include <Attrix/Archive.hpp>
#include <Attrix/ArchiveElement.hpp>
#include <Attrix/ArchiveIterator.hpp>
#include <Attrix/NodePrivate.hpp>
#include <Attrix/XMLArchive.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QString>

#include <typeinfo>

namespace Attrix
{
  // The element is named after the node, or "Node" when it has no name, so an unnamed node that is
  // saved and loaded again comes back named "Node". Children follow in the order of the child
  // list, each through its own `serialize`.
  ArchiveElement Node::serialize(Archive& archive) const
  {
    ArchiveElement element =
      archive.createElement(name().isEmpty() ? QStringLiteral("Node") : QString::fromLatin1(name()));
    if (element.isNull())
    {
      Torvik::Trace::error("Node::serialize # failed to create element");
      return element;
    }
    const QByteArray typeName = type();
    if (!typeName.isEmpty())
      element.add(QStringLiteral("type"), QString::fromLatin1(typeName));
    for (const auto& [childName, child] : attributes_)
    {
      if (!child->isSerializable())
        continue;
      ArchiveElement childElement = child->serialize(archive);
      // A child that yields a null element is left out of the archive without failing the node.
      if (!childElement.isNull())
        element.add(childElement);
    }
    return element;
  }

  // Elements drive the loading, not the child list: a child without an element keeps its present
  // value. One failure does not stop the loop; with three elements of which the second fails, the
  // third is still read and the result is false.
  bool Node::deserialize(const ArchiveElement& element)
  {
    // A plain assignment: the host's child list keeps the old name.
    name_ = element.name().toUtf8();
    const QByteArray className = Torvik::StringUtils::demangle(typeid(*this).name());
    bool ok = true;
    for (ArchiveIterator it = element.children(); it; ++it)
    {
      const ArchiveElement child = *it;
      const QByteArray key = child.name().toUtf8();
      // An existing attribute takes precedence; `readElement` sees just the elements that no
      // attribute answers to.
      if (Attribute* target = attribute(key))
      {
        if (!target->deserialize(child))
        {
          Torvik::Trace::error("Node::deserialize # (%s) deserialize failed for element '%s'", className.constData(),
                               key.constData());
          ok = false;
        }
        continue;
      }
      if (!readElement(child))
      {
        Torvik::Trace::error("Node::deserialize # (%s) readElement failed for element '%s'", className.constData(),
                             key.constData());
        ok = false;
      }
    }
    return ok;
  }

  bool Node::saveToFileXML(const QString& path, unsigned options) const
  {
    XMLArchive archive(options);
    ArchiveElement element = serialize(archive);
    if (!element.isNull())
    {
      archive.setRoot(element);
      if (archive.writeToFile(path))
        return true;
    }
    Torvik::Trace::error("Node::saveToFileXML # object failed to serialize (%s)", path.toUtf8().constData());
    return false;
  }

  bool Node::saveToMemoryXML(QByteArray& out, unsigned options) const
  {
    XMLArchive archive(options);
    ArchiveElement element = serialize(archive);
    archive.setRoot(element);
    return archive.writeToMem(out);
  }

  bool Node::loadFromFileXML(const QString& path)
  {
    XMLArchive archive(4);
    if (!archive.readFromFile(path))
      return false;
    // False can also mean a partial load: values read before or after the failing element stay in
    // place.
    return deserialize(archive.root());
  }

  bool Node::loadFromMemoryXML(const QByteArray& bytes)
  {
    XMLArchive archive(4);
    if (!archive.readFromMem(bytes))
      return false;
    return deserialize(archive.root());
  }

  // The values travel through an XML archive held in memory, so attributes that are not
  // serializable are not copied. `to` also takes over the element's name, because `deserialize`
  // assigns it.
  bool Node::copyValues(const Node& from, Node& to)
  {
    XMLArchive archive(4);
    ArchiveElement element = from.serialize(archive);
    // Read before `deserialize`, since the archive may carry the id of `from` and overwrite this
    // one.
    const int64_t keptId = to.id();
    if (element.isNull())
      return false;
    const bool ok = to.deserialize(element);
    // The id is put back even when `deserialize` failed, as it may already have been replaced by
    // then.
    to.d->idAttribute.setValue(keptId, USER);
    return ok;
  }
}

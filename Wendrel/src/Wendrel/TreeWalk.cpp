/*
 * Walks the attribute tree below a node and creates missing nodes along a path. Both walks resolve
 * each child's alias first, descend when the result is a node and hand other attributes to the
 * visitor; one set of visited nodes, shared by the whole recursion, stops cycles. Only nodes are
 * remembered, so a plain attribute reached through two aliases is visited twice. Path creation is
 * separate and works on the attributes as found, without resolving aliases.
 */
#include <Wendrel/TreeWalk.hpp>

#include <Wendrel/TypeRegistry.hpp>

#include <Attrix/Node.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QSet>

namespace Wendrel
{
  namespace
  {
    /// True when `node` was not met before in this walk; logs the second meeting.
    bool enter(QSet<const Attrix::Node*>& visited, const Attrix::Node& node, const QByteArray& path)
    {
      // With 'a' a node and 'b' an alias to it, the child met first is entered and the second is
      // logged under its own path.
      if (visited.contains(&node))
      {
        Torvik::Trace::error("Wendrel::walkAttributes # node at '%s' was met before in this walk; skipped",
                             path.constData());
        return false;
      }
      visited.insert(&node);
      return true;
    }

    void walkPlain(Attrix::Node& node, const std::function<void(Attrix::Attribute&)>& visit,
                   const std::function<bool(Attrix::Attribute&)>& skip, QSet<const Attrix::Node*>& visited,
                   const QByteArray& path)
    {
      // The list may change while visitors run; walk a copy.
      const auto children = node.attributes();
      for (const auto& [name, child] : children)
      {
        Attrix::Attribute* attribute = resolveAlias(child);
        // An alias without a final target has nothing to visit.
        if (!attribute)
          continue;
        // The filter sees the resolved target, not the alias, and runs before the node test, so it
        // can keep a whole subtree out.
        if (skip && skip(*attribute))
          continue;
        const QByteArray childPath = path.isEmpty() ? name : path + '/' + name;
        if (auto* sub = dynamic_cast<Attrix::Node*>(attribute))
        {
          // The empty filter limits skipping to the first level. The path serves only the message
          // in enter.
          if (enter(visited, *sub, childPath))
            walkPlain(*sub, visit, {}, visited, childPath);
          continue;
        }
        visit(*attribute);
      }
    }

    void walkWithPath(Attrix::Node& node, const QByteArray& prefix,
                      const std::function<void(Attrix::Attribute&, const QByteArray&)>& visit,
                      QSet<const Attrix::Node*>& visited)
    {
      const auto children = node.attributes();
      for (const auto& [name, child] : children)
      {
        // Built from the child's own name, before the alias is resolved, so the target's name
        // never enters the path: alias 'b' to a node holding 'x' yields "b/x".
        const QByteArray path = prefix.isEmpty() ? name : prefix + '/' + name;
        Attrix::Attribute* attribute = resolveAlias(child);
        if (!attribute)
          continue;
        if (auto* sub = dynamic_cast<Attrix::Node*>(attribute))
        {
          if (enter(visited, *sub, path))
            walkWithPath(*sub, path, visit, visited);
          continue;
        }
        visit(*attribute, path);
      }
    }
  }

  void walkAttributes(Attrix::Node& node, const std::function<void(Attrix::Attribute&)>& visit,
                      const std::function<bool(Attrix::Attribute&)>& skip)
  {
    // The start node counts as met, so an alias back to it is not entered.
    QSet<const Attrix::Node*> visited{&node};
    walkPlain(node, visit, skip, visited, {});
  }

  void walkAttributesWithPath(Attrix::Node& node,
                              const std::function<void(Attrix::Attribute&, const QByteArray& path)>& visit)
  {
    QSet<const Attrix::Node*> visited{&node};
    walkWithPath(node, {}, visit, visited);
  }

  // With 'a' present, names a, b, c and prefix "p" create b and c and record them as "p/a/b" and
  // "p/a/b/c"; 'a' is not recorded. An empty list returns the given node; otherwise that node must
  // not be null.
  Attrix::Node* findOrCreateNode(QList<QByteArray> names, Attrix::Node* node, QMap<QByteArray, Attrix::Node*>* created,
                                 QByteArray prefix)
  {
    // Iterative: a long path from a peer must not deepen the stack.
    while (!names.isEmpty())
    {
      const QByteArray name = names.takeFirst();
      prefix = prefix.isEmpty() ? name : prefix + '/' + name;
      Attrix::Attribute* existing = node->attribute(name);
      if (existing)
      {
        // An alias is not followed here: what counts is whether the attribute found under the name
        // is itself a node.
        auto* child = dynamic_cast<Attrix::Node*>(existing);
        if (!child)
        {
          Torvik::Trace::error("findOrCreateNode # '%s'' is not a node!", name.constData());
          return nullptr;
        }
        node = child;
        continue;
      }
      auto* child = new Attrix::Node(node, name);
      if (created)
        created->insert(prefix, child);
      node = child;
    }
    return node;
  }
}

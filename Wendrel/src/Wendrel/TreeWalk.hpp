// Wendrel/TreeWalk.hpp - walks over the attributes below a node and creation
// of the plain nodes along a path.
//
// Walks resolve aliases and descend into nodes; only attributes that are not
// nodes are visited. A node reached a second time during one walk (an alias to
// an ancestor or to a node already walked) is logged and not entered again,
// so a cycle of aliases ends.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>

#include <functional>

namespace Attrix
{
  class Attribute;
  class Node;
}

namespace Wendrel
{
  /// Visits every attribute below `node` that is not a node. `skip` (may be
  /// empty) filters the direct children of `node` only: a skipped child is
  /// neither visited nor entered.
  void walkAttributes(Attrix::Node& node, const std::function<void(Attrix::Attribute&)>& visit,
                      const std::function<bool(Attrix::Attribute&)>& skip = {});

  /// Visits every attribute below `node` that is not a node with its path
  /// relative to `node` ("a/b"); an alias to a node is walked under the alias's
  /// path.
  void walkAttributesWithPath(Attrix::Node& node,
                              const std::function<void(Attrix::Attribute&, const QByteArray& path)>& visit);

  /// Follows `names` down from `node`, creating missing plain nodes (recorded
  /// in `created`, when given, under their path with `prefix`). Null, with an
  /// error, when a name on the way is an attribute that is not a node.
  Attrix::Node* findOrCreateNode(QList<QByteArray> names, Attrix::Node* node,
                                 QMap<QByteArray, Attrix::Node*>* created = nullptr, QByteArray prefix = {});
}

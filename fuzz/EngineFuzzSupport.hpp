// EngineFuzzSupport.hpp - what the engine's fuzz targets share: every wire
// message class by its type number, the check that what the server sends
// reads back with the engine's own readers, and the limits and the reload
// check of the JSON import targets.
#pragma once

#include <Tandel/docstream/DocumentJSONImport.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace Tandel
{
  class JSONStorageDocument;
  class MessageObject;
}

namespace ZorvFuzz
{
  using MessageFactory = std::function<std::unique_ptr<Tandel::MessageObject>()>;

  /// Every message class by the type number its writer puts first (learnt
  /// from the writers, so the table cannot disagree with them).
  const std::map<uint32_t, MessageFactory>& messageFactories();

  /// Reads one bundle the server sent with the readers of `protocolVersion`.
  /// A message of a known type that its reader refuses is a finding of
  /// `target`; reading stops quietly at a type without a class here.
  void checkServerBundle(const char* target, int stream, const QByteArray& bundle, uint32_t protocolVersion);

  /// True when a node's id, name, type or parent id holds a zero byte. The
  /// import refuses such texts where they enter, so an accepted import never
  /// holds one.
  bool holdsZeroByte(const Tandel::JSONStorageDocument& document);

  /// The limits the import targets convert against, small enough that one
  /// input never holds much memory or time.
  Tandel::DocumentJSONImport::Limits importLimits();

  /// Writes the node text of an accepted import and loads it into a new
  /// document of the same node types: text that does not load, or loads to
  /// another number of nodes, is a finding of `target` (told as "an accepted
  /// `what`"). Both documents are marked clean afterwards.
  void checkReload(const char* target, Tandel::JSONStorageDocument& document, const char* what);
} // namespace ZorvFuzz

// EngineFuzzSupport.hpp - what the engine's fuzz targets share: every wire
// message class by its type number, and the check that what the server sends
// reads back with the engine's own readers.
#pragma once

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
} // namespace ZorvFuzz

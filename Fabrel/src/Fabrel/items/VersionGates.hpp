// Fabrel/items/VersionGates.hpp - the server versions that introduced attributes
// of the items, and the server version a document connection reports.
#pragma once

#include <Torvik/platform/VersionString.hpp>

#include <optional>

namespace Tandel
{
  class DocumentConnection;
}

namespace Fabrel::VersionGates
{
  /// "text-color" and "auto-text-color" of notes.
  inline const char* const noteTextColor = "3.2.0";
  /// "backdrop-color", "model-yaw" and "model-pitch" of asset items.
  inline const char* const assetBackdrop = "26.07.3";
  /// "camera-fov" of asset items.
  inline const char* const assetCameraFov = "26.07.4";
  /// "model-roll" of asset items.
  inline const char* const assetModelRoll = "26.07.5";

  /// True when `version` does not sort before `gate` (digit runs compare as
  /// numbers, so 3.10.0 passes 3.2.0).
  bool passes(const Torvik::VersionString& version, const char* gate);

  /// The server version of the document's client connection, read afresh;
  /// empty when the document has no client connection.
  std::optional<Torvik::VersionString> serverVersion(const Tandel::DocumentConnection& connection);
} // namespace Fabrel::VersionGates

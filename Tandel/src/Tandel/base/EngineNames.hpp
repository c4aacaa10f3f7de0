// Tandel/base/EngineNames.hpp - the engine's process-wide constant tables: the
// names under which enumeration values are stored and sent, the file-name
// patterns of the asset store and the mipmap cache, the file names of the
// JSON document store, and the "e-mail not configured" error.
//
// Everything here is made when the library is loaded and never changes, so
// any thread may read it without a lock.
#pragma once

#include <stdexcept>

class QRegularExpression;
class QString;

namespace Attrix
{
  class EnumNames;
}

namespace Tandel
{
  /// The "status" attribute of an export progress node.
  enum class ExportProgressState : int
  {
    WaitingForJson = 0,
    WaitingForAssets = 1,
    CopyingAssets = 2,
    Success = 3,
    Failed = 4,
    FailedNoSpace = 5,
  };

  /// "waiting_for_json", "waiting_for_assets", "copying_assets",
  /// "export_success", "export_failed", "export_failed_no_space" (0 to 5).
  const Attrix::EnumNames& exportProgressStateEnumNames();
  /// The "server-state" names of an asset node: "not-initialized", "idle",
  /// "receiving", "ready" (0 to 3, AssetNode::ServerState).
  const Attrix::EnumNames& assetNodeServerStateEnumNames();

  /// Names of the asset store's files, matched against a file name without
  /// its folder: the 64-digit lower-case content hash (group 1), optionally
  /// followed by "." and a suffix (group 2, with its dot).
  const QRegularExpression& assetFileNamePattern();
  /// Names of the mipmap cache's files: the 64-digit hash (group 1) and two
  /// decimal numbers (groups 2 and 3), each after a ".".
  const QRegularExpression& mipmapFileNamePattern();

  /// "document-info.json": the document description in the JSON store.
  const QString& jsonDocumentInfoFileName();
  /// "document-nodes.json": the document's nodes in the JSON store.
  const QString& jsonDocumentNodesFileName();

  /// The error that every account e-mail operation returns, as a copy, when
  /// the e-mail settings are missing: "Failed to send email. Email settings
  /// are not configured."
  const std::runtime_error& emailNotConfiguredError();
} // namespace Tandel

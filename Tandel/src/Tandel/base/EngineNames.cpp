// Tandel/base/EngineNames.cpp - the constant tables, made in this order when the
// library is loaded.
#include <Tandel/base/EngineNames.hpp>

#include <Attrix/EnumNames.hpp>

#include <QtCore/QRegularExpression>
#include <QtCore/QString>

#include <stdexcept>

namespace Tandel
{
  namespace
  {
    // These strings are stored and sent, so changing one breaks the reading of values written
    // under the old name.
    const Attrix::EnumNames s_exportProgressStateNames{
      {"waiting_for_json", ExportProgressState::WaitingForJson},
      {"waiting_for_assets", ExportProgressState::WaitingForAssets},
      {"copying_assets", ExportProgressState::CopyingAssets},
      {"export_success", ExportProgressState::Success},
      {"export_failed", ExportProgressState::Failed},
      {"export_failed_no_space", ExportProgressState::FailedNoSpace},
    };

    // The numbers are plain literals, so the compiler will not notice if they drift from
    // AssetNode::ServerState; change both together.
    const Attrix::EnumNames s_assetNodeServerStateNames{
      {"not-initialized", 0},
      {"idle", 1},
      {"receiving", 2},
      {"ready", 3},
    };

    // A mipmap name fits this pattern too: the hash followed by ".3.1" matches with ".3.1" as
    // group 2. Code that must tell the two kinds apart has to try the mipmap pattern first.
    const QRegularExpression s_assetFileNamePattern(QStringLiteral("^([0-9a-f]{64})(\\..+)?$"));
    // The digit runs have no upper length, so a match does not promise that groups 2 and 3 fit an
    // int.
    const QRegularExpression s_mipmapFileNamePattern(QStringLiteral("^([0-9a-f]{64})\\.(\\d+)\\.(\\d+)$"));

    const QString s_jsonDocumentInfoFileName = QStringLiteral("document-info.json");
    const QString s_jsonDocumentNodesFileName = QStringLiteral("document-nodes.json");

    const std::runtime_error s_emailNotConfiguredError("Failed to send email. Email settings are not configured.");
  } // namespace

  // The accessors return references to objects of this file, so an initializer of a static object
  // in another source file must not call them: the tables may not be constructed yet.
  const Attrix::EnumNames& exportProgressStateEnumNames() { return s_exportProgressStateNames; }

  const Attrix::EnumNames& assetNodeServerStateEnumNames() { return s_assetNodeServerStateNames; }

  const QRegularExpression& assetFileNamePattern() { return s_assetFileNamePattern; }

  const QRegularExpression& mipmapFileNamePattern() { return s_mipmapFileNamePattern; }

  const QString& jsonDocumentInfoFileName() { return s_jsonDocumentInfoFileName; }

  const QString& jsonDocumentNodesFileName() { return s_jsonDocumentNodesFileName; }

  const std::runtime_error& emailNotConfiguredError() { return s_emailNotConfiguredError; }
} // namespace Tandel

// Tandel/client/connection/ExportDocument.hpp - the export of one document of a client
// connection into an archive file: its JSON from the server, every asset it
// uses complete in the client's asset store (downloaded where missing), a
// check of the free space on the target drive, then the archive written on
// the manager's import/export thread. The progress node reports each step.
//
// One export runs per document and path: a second request for both while
// the first runs shares its progress. A request is forgotten as soon as it
// reaches a final state, so a failed export can be tried again. The path is
// the caller's; a front end that takes paths from users must confine them.
#pragma once

#include <Tandel/base/EngineUtils.hpp>

#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace Tandel
{
  class ClientToServerConnection;
  class DocumentInfo;
  class ExportProgress;

  class ExportDocument
  {
  public:
    /// Bytes free for writing in a folder.
    using FreeSpaceProbe = std::function<int64_t(const QString& folder)>;

    static std::shared_ptr<ExportProgress> start(const std::shared_ptr<ClientToServerConnection>& connection,
                                                 const std::shared_ptr<DocumentInfo>& info, const QString& password,
                                                 DocumentPasswordType passwordType, const QString& path,
                                                 bool overwrite);
    /// Replaces the probe (tests); an empty one restores the default, which
    /// reads the target's file system.
    static void setFreeSpaceProbe(FreeSpaceProbe probe);
    /// Exports under way.
    static int running();
  };
} // namespace Tandel

// Callory/core/UploadFiles.hpp - recognises a file the HTTP front end stored
// for this request's multipart upload, which a model may take over as the
// source of a new item. Any other path under "source" is refused, so that a
// request cannot make the server adopt a file of its own choosing.
#pragma once

#include <memory>

class QFile;
class QString;

namespace Callory
{
  /// The front end's upload folders begin with this name.
  inline constexpr const char* UploadFolderPrefix = "zorv-restapi-frontend-";

  /// True only for the front end's own upload: `path` is exactly
  /// TEMP/zorv-restapi-frontend-SUFFIX/upload, with TEMP the temporary folder
  /// the front end uses (QDir::tempPath(): TMPDIR or /tmp, made absolute),
  /// no "." or ".." and no empty component; the folder is a real folder (not
  /// a link) of this process's user with mode 0700; the file, opened without
  /// following a link inside the folder that was checked, is a regular file
  /// of that user with exactly one link. Every refusal is logged with its
  /// reason. Does not block (a FIFO under the name is refused).
  [[nodiscard]] bool isUploadFile(const QString& path);

  /// `isUploadFile`'s checks, with the file opened once (read only, without
  /// following a link, inside the checked folder) and checked on that
  /// descriptor; returns the open file, or null (logged) when `path` names
  /// no upload file. Read the upload only through the returned file: opening
  /// `path` again could reach a file swapped in after the checks.
  [[nodiscard]] std::shared_ptr<QFile> openUploadFile(const QString& path);

  /// Whether `path` has the form of an upload file's path (absolute, in the
  /// temporary folder, TEMP/zorv-restapi-frontend-SUFFIX/upload); the file
  /// itself is not looked at and nothing is logged.
  [[nodiscard]] bool namesUploadFile(const QString& path);
} // namespace Callory

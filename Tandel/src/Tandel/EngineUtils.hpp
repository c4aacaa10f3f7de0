// Tandel/EngineUtils.hpp - small helpers that the engine uses everywhere:
// UUIDs, document states and password types with their names, and the
// installation's data root with the "wideshare:" search prefix.
#pragma once

class QByteArray;
class QString;

namespace Tandel
{
  enum DocumentState
  {
    DocumentStateActiveAutosave = 0,
    DocumentStateDisabledAutosave = 1,
    DocumentStateArchived = 2,
    DocumentStateInvalidated = 3,
  };

  enum DocumentPasswordType
  {
    DocumentPasswordMain = 0,
    DocumentPasswordAccess = 1,
  };

  /// A new random UUID: 36 lower-case characters without braces.
  QByteArray generateUuid();

  /// The name of a state ("active_autosave", ...); empty for an unknown value.
  QByteArray toStateString(DocumentState state);
  /// The state of a name; an unknown name gives 0 with `ok` false.
  DocumentState toDocumentState(const QByteArray& name, bool* ok = nullptr);
  /// 0 main, anything else access.
  DocumentPasswordType toPasswordType(int value);
  /// "main_password" or "access_password".
  QByteArray toPasswordTypeString(DocumentPasswordType type);

  /// The installation's data root: $ZORV_WIDESHARE_ROOT when set, else the
  /// nearest parent folder of the program that holds "TessaryAssets" (or
  /// "zorv-tessary/TessaryAssets"). A null text when none was found.
  QString findWideshareRoot();
  /// Registers the search prefix "wideshare" for root + "/TessaryAssets"
  /// once per process. False when no data root was found (nothing registered).
  bool setupWideshareSearchPath();
} // namespace Tandel

// Tandel/base/EngineUtils.hpp - small helpers that the engine uses everywhere:
// UUIDs, document states, password types, client connection states with
// their names, attribute lock states, the NUL-byte check of byte strings, and the installation's data
// root with the "wideshare:" search prefix.
#pragma once

class QByteArray;
class QString;

namespace Attrix
{
  class EnumNames;
}

namespace Tandel
{
  // A fixed underlying type, so that any int read from outside may be held
  // and asked for its name.
  enum DocumentState : int
  {
    DocumentStateActiveAutosave = 0,
    DocumentStateDisabledAutosave = 1,
    DocumentStateArchived = 2,
    DocumentStateInvalidated = 3,
  };

  enum DocumentPasswordType : int
  {
    DocumentPasswordMain = 0,
    DocumentPasswordAccess = 1,
  };

  /// The state of a client's connection to a server.
  enum ConnectionState : int
  {
    ConnectionStateUninitialized = 0,
    ConnectionStateConnecting = 1,
    ConnectionStateHandshake = 2,
    ConnectionStateConnected = 3,
    ConnectionStateFailedTemporary = 4,
    ConnectionStateFailedPermanent = 5,
  };

  /// The lock state of an attribute as this client's monitor of it holds it
  /// (the values of the attribute monitors' lock state); an attribute without
  /// a monitor is unlocked.
  enum AttributeLockStatus : int
  {
    AttributeUnlocked = 0,
    AttributeLockedByMe = 1,
    AttributeLockRequested = 2,
    AttributeLockedByOther = 3,
  };

  /// A new random UUID (version 4): 36 lower-case characters in groups of
  /// 8-4-4-4-12, without braces.
  QByteArray generateUuid();

  /// The process-wide name table of DocumentState ("active_autosave",
  /// "disabled_autosave", "archived", "invalidated"); built when the library
  /// is loaded, read-only afterwards.
  const Attrix::EnumNames& documentStateEnumNames();
  /// The name of a state; empty for a value without a name.
  QByteArray toStateString(DocumentState state);
  /// The state of exactly that (lower-case) name; an unknown name gives 0
  /// with `ok` false.
  DocumentState toDocumentState(const QByteArray& name, bool* ok = nullptr);
  /// 0 and 1 map to themselves; any other number throws std::invalid_argument
  /// "Bad password type".
  DocumentPasswordType toPasswordType(int value);
  /// "main_password" or "access_password"; empty for any other value.
  QByteArray toPasswordTypeString(DocumentPasswordType type);
  /// "uninitialized", "connecting", "handshake", "connected",
  /// "connection_failed_temporary", "connection_failed_permanent"; "unknown"
  /// for any other value. The text has static storage.
  const char* toConnectionStateString(ConnectionState state);

  /// Throws std::invalid_argument "checkForCorruption # string size does not
  /// match" when `bytes` holds a NUL byte, which would cut the text short
  /// wherever it is used as a C string. An empty byte string passes.
  void checkForCorruption(const QByteArray& bytes);

  /// The installation's data root, decided once per process: the value of
  /// $ZORV_WIDESHARE_ROOT when set (even empty, and without checking the
  /// folder), else the nearest folder above the program's own that holds
  /// "zorv-tessary/TessaryAssets" (giving that folder + "/zorv-tessary") or
  /// "TessaryAssets". Ends the process (FATAL) when there is none. Any thread.
  QString findWideshareRoot();
  /// Registers the search prefix "wideshare" for root + "/TessaryAssets"
  /// once per process, so that "wideshare:server/db/..." opens installed
  /// resources. Any thread.
  void setupWideshareSearchPath();

  /// The folder search of `findWideshareRoot` started from `programFolder`,
  /// without the environment and without deciding anything; null when no
  /// folder above it qualifies.
  QString searchWideshareRootForTest(const QString& programFolder);
} // namespace Tandel

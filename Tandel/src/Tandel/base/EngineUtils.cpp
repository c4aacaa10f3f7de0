// Tandel/base/EngineUtils.cpp - UUIDs, enumeration names, the NUL-byte check and
// the data root.
#include <Tandel/base/EngineUtils.hpp>

#include <Attrix/EnumNames.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/PlatformUtils.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace Tandel
{
  namespace
  {
    // Built when the library is loaded; read without a lock afterwards.
    const Attrix::EnumNames s_documentStateNames{
      {"active_autosave", DocumentStateActiveAutosave},
      {"disabled_autosave", DocumentStateDisabledAutosave},
      {"archived", DocumentStateArchived},
      {"invalidated", DocumentStateInvalidated},
    };

    const char* const s_connectionStateNames[] = {
      "uninitialized",
      "connecting",
      "handshake",
      "connected",
      "connection_failed_temporary",
      "connection_failed_permanent",
    };

    // The data root and the search prefix are decided once, under
    // Torvik::s_onceMutex; the flags publish the decision to readers that do
    // not take the lock.
    std::atomic<bool> s_rootDecided{false};
    QString s_root;
    std::atomic<bool> s_searchPathDone{false};

    QString searchRoot(const QString& programFolder)
    {
      QDir dir(programFolder);
      // The program's own folder is never examined: start at its parent.
      while (dir.cdUp())
      {
        if (QFileInfo::exists(dir.filePath(QStringLiteral("zorv-tessary/TessaryAssets"))))
          return dir.absoluteFilePath(QStringLiteral("zorv-tessary"));
        if (QFileInfo::exists(dir.filePath(QStringLiteral("TessaryAssets"))))
          return dir.absolutePath();
      }
      return QString();
    }
  } // namespace

  QByteArray generateUuid()
  {
    // Qt draws version-4 UUIDs from the system's random source.
    return QUuid::createUuid().toByteArray(QUuid::WithoutBraces).toLower();
  }

  const Attrix::EnumNames& documentStateEnumNames() { return s_documentStateNames; }

  QByteArray toStateString(DocumentState state)
  {
    const QByteArray name = s_documentStateNames.name(int(state));
    return name.isNull() ? QByteArray("") : name;
  }

  DocumentState toDocumentState(const QByteArray& name, bool* ok)
  {
    int value = 0;
    const bool found = s_documentStateNames.value(name, value);
    if (ok)
      *ok = found;
    return found ? DocumentState(value) : DocumentStateActiveAutosave;
  }

  DocumentPasswordType toPasswordType(int value)
  {
    if (value == DocumentPasswordMain || value == DocumentPasswordAccess)
      return DocumentPasswordType(value);
    throw std::invalid_argument("Bad password type");
  }

  QByteArray toPasswordTypeString(DocumentPasswordType type)
  {
    switch (type)
    {
    case DocumentPasswordMain:
      return QByteArray("main_password");
    case DocumentPasswordAccess:
      return QByteArray("access_password");
    }
    // Any other number that was cast into the enumeration.
    return QByteArray("");
  }

  const char* toConnectionStateString(ConnectionState state)
  {
    const int index = int(state);
    if (index < 0 || index >= int(std::size(s_connectionStateNames)))
      return "unknown";
    return s_connectionStateNames[index];
  }

  void checkForCorruption(const QByteArray& bytes)
  {
    if (std::strlen(bytes.constData()) != size_t(bytes.size()))
      throw std::invalid_argument("checkForCorruption # string size does not match");
  }

  QString searchWideshareRootForTest(const QString& programFolder) { return searchRoot(programFolder); }

  QString findWideshareRoot()
  {
    if (s_rootDecided.load(std::memory_order_acquire))
      return s_root;
    Torvik::Guard guard(Torvik::s_onceMutex);
    if (s_rootDecided.load(std::memory_order_relaxed))
      return s_root;
    if (qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
    {
      // Set but empty gives an empty, not a null, root.
      s_root = QString::fromUtf8(qgetenv("ZORV_WIDESHARE_ROOT"));
      if (s_root.isNull())
        s_root = QStringLiteral("");
    }
    else
    {
      s_root = searchRoot(Torvik::PlatformUtils::getExecutablePath());
      if (s_root.isNull())
        Torvik::Trace::fatal("Failed to determine wideshare root folder");
    }
    s_rootDecided.store(true, std::memory_order_release);
    return s_root;
  }

  void setupWideshareSearchPath()
  {
    if (s_searchPathDone.load(std::memory_order_acquire))
      return;
    // The once-mutex is recursive, so the nested findWideshareRoot may take it again.
    Torvik::Guard guard(Torvik::s_onceMutex);
    if (s_searchPathDone.load(std::memory_order_relaxed))
      return;
    const QString root = findWideshareRoot();
    if (!root.isNull())
      QDir::addSearchPath(QStringLiteral("wideshare"), root + QStringLiteral("/TessaryAssets"));
    s_searchPathDone.store(true, std::memory_order_release);
  }
} // namespace Tandel

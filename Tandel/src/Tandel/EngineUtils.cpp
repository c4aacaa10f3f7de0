// Tandel/EngineUtils.cpp - UUIDs, state names and the data root.
#include <Tandel/EngineUtils.hpp>

#include <Torvik/PlatformUtils.hpp>
#include <Torvik/Trace.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <mutex>

namespace Tandel
{
  namespace
  {
    // Indexed by the numeric value of DocumentState in both directions, so the order here must
    // follow the enum: 2 is "archived".
    const char* const s_stateNames[] = {"active_autosave", "disabled_autosave", "archived", "invalidated"};

    QString computeWideshareRoot()
    {
      // The variable is taken as it stands: no check is made that the folder exists or holds
      // "TessaryAssets".
      if (qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
        return QString::fromUtf8(qgetenv("ZORV_WIDESHARE_ROOT"));
      QDir dir(Torvik::PlatformUtils::getExecutablePath());
      // The program's own folder is never examined: start at its parent.
      while (dir.cdUp())
      {
        // Both layouts are tried at each level before going up, the nested one first. From
        // /a/b/bin the order is /a/b/zorv-tessary, /a/b, /a/zorv-tessary, /a.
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
    return QUuid::createUuid().toByteArray(QUuid::WithoutBraces).toLower();
  }

  QByteArray toStateString(DocumentState state)
  {
    const int index = int(state);
    if (index < 0 || index >= int(std::size(s_stateNames)))
      return QByteArray();
    return s_stateNames[index];
  }

  DocumentState toDocumentState(const QByteArray& name, bool* ok)
  {
    for (int i = 0; i < int(std::size(s_stateNames)); ++i)
    {
      if (name == s_stateNames[i])
      {
        if (ok)
          *ok = true;
        return DocumentState(i);
      }
    }
    if (ok)
      *ok = false;
    // The fallback is itself a valid state, so only `ok` tells an unknown name from a real
    // "active_autosave".
    return DocumentStateActiveAutosave;
  }

  DocumentPasswordType toPasswordType(int value)
  {
    return value == 0 ? DocumentPasswordMain : DocumentPasswordAccess;
  }

  QByteArray toPasswordTypeString(DocumentPasswordType type)
  {
    return type == DocumentPasswordMain ? QByteArray("main_password") : QByteArray("access_password");
  }

  QString findWideshareRoot()
  {
    static std::once_flag once;
    static QString root;
    // The first result, even a null one, is kept for the life of the process; changing the
    // environment variable afterwards has no effect.
    std::call_once(once, [] { root = computeWideshareRoot(); });
    return root;
  }

  bool setupWideshareSearchPath()
  {
    static std::once_flag once;
    static bool registered = false;
    // This flag is separate from the one inside findWideshareRoot, so the nested call_once does
    // not wait on itself. After a failed first call `registered` stays false and later calls
    // return false without logging again.
    std::call_once(once, [] {
      const QString root = findWideshareRoot();
      if (root.isNull())
      {
        Torvik::Trace::error("Failed to determine wideshare root folder");
        return;
      }
      QDir::addSearchPath(QStringLiteral("wideshare"), root + QStringLiteral("/TessaryAssets"));
      registered = true;
    });
    return registered;
  }
} // namespace Tandel

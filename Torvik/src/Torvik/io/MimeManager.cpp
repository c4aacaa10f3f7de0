// Torvik/io/MimeManager.cpp - the MIME table and its data file.
#include <Torvik/io/MimeManager.hpp>

#include <Torvik/platform/ToolkitRoot.hpp>

#include <Torvik/io/FileUtils.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QRegExp>
#include <QtCore/QStringList>

#include <atomic>
#include <cstdlib>
#include <set>

namespace Torvik
{
  QMap<QString, MimeType> MimeManager::s_sharedExtensions;

  namespace
  {
    // Set once the data file has been read; a failed load leaves it clear.
    std::atomic<bool> s_loaded{false};

    const char* const kDataFile = "brimwork:Mime/mime.types";

    // Registers the prefix while the library is loaded, before any program
    // code runs.
    const QString s_registeredDataFolder = registerBrimworkSearchPath();
  } // namespace

  QString registerBrimworkSearchPath()
  {
    // The touch-tracking library registers its root's data folder when it
    // is loaded; this library registers the same folder, by the same rule,
    // for programs that do not load it.
    const QString folder = toolkitRootFromInstallation() + QStringLiteral("/data");
    if (!QDir::searchPaths(QStringLiteral("brimwork")).contains(folder))
      QDir::addSearchPath(QStringLiteral("brimwork"), folder);
    return folder;
  }

  class MimeManager::D
  {
  public:
    // Own mappings: lower-cased extension to type.
    QMap<QString, MimeType> extensions;
  };

  MimeManager::MimeManager() : m_d(std::make_unique<D>()) { initialize(); }

  MimeManager::MimeManager(const MimeManager& other) : m_d(std::make_unique<D>(*other.m_d)) {}

  MimeManager& MimeManager::operator=(const MimeManager& other)
  {
    if (this != &other)
      *m_d = *other.m_d;
    return *this;
  }

  MimeManager::~MimeManager() = default;

  void MimeManager::initialize()
  {
    if (s_loaded.load(std::memory_order_acquire))
      return;
    Guard guard(s_onceMutex);
    if (s_loaded.load(std::memory_order_relaxed))
      return;

    const QFileInfo info(QString::fromLatin1(kDataFile));
    if (!info.exists())
    {
      // Names the place where the file was expected (the first registered
      // data folder), not the unresolved prefixed name.
      Trace::error("MimeManager::initialize # failed to find %s",
                   FileUtils::resolvePath(QString::fromLatin1(kDataFile)).toUtf8().constData());
      return;
    }
    QFile file(info.absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
    {
      Trace::info("FileLoader : Could not load mime.types");
      return;
    }

    while (!file.atEnd())
    {
      const QString line = QString::fromUtf8(file.readLine());
      if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
        continue;
      const QStringList words = line.split(QRegExp(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
      if (words.size() < 2)
        continue;
      const MimeType type(words.first());
      for (int i = 1; i < words.size(); ++i)
      {
        // The first mapping of an extension in the file wins.
        if (!s_sharedExtensions.contains(words[i]))
          s_sharedExtensions.insert(words[i], type);
      }
    }
    s_loaded.store(true, std::memory_order_release);
  }

  void MimeManager::insertExtension(const QString& extension, const MimeType& type)
  {
    const QString lower = extension.toLower();
    auto it = m_d->extensions.find(lower);
    if (it != m_d->extensions.end())
    {
      Trace::info("Overriding extension->mime mapping for: %s -> %s", lower.toUtf8().constData(),
                  type.typeString().toUtf8().constData());
      it.value() = type;
      return;
    }
    m_d->extensions.insert(lower, type);
  }

  void MimeManager::insertSharedExtension(const QString& extension, const MimeType& type)
  {
    auto it = s_sharedExtensions.find(extension);
    if (it != s_sharedExtensions.end())
    {
      Trace::info("Overriding shared extension->mime mapping for: %s -> %s", extension.toUtf8().constData(),
                  type.typeString().toUtf8().constData());
      it.value() = type;
      return;
    }
    s_sharedExtensions.insert(extension, type);
  }

  const MimeType* MimeManager::mimeTypeByExtension(const QString& extension) const
  {
    const QString lower = extension.toLower();
    auto own = m_d->extensions.constFind(lower);
    if (own != m_d->extensions.constEnd())
      return &own.value();
    auto shared = s_sharedExtensions.constFind(lower);
    if (shared != s_sharedExtensions.constEnd())
      return &shared.value();
    return nullptr;
  }

  QStringList MimeManager::extensionsByMimeRegexp(const QString& pattern) const
  {
    const QRegExp expression(pattern, Qt::CaseSensitive, QRegExp::RegExp);
    std::set<QString> found;
    const auto collect = [&](const QMap<QString, MimeType>& map) {
      for (auto it = map.constBegin(); it != map.constEnd(); ++it)
      {
        if (expression.indexIn(it.value().typeString()) >= 0)
          found.insert(it.key());
      }
    };
    collect(m_d->extensions);
    collect(s_sharedExtensions);
    QStringList result;
    for (const QString& extension : found)
      result << extension;
    return result;
  }
} // namespace Torvik

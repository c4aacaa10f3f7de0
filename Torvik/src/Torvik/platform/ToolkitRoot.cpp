/*
 * Works out the toolkit folder from the library's place on disk, the environment and a fixed
 * default, asking the system afresh on each call. The process-wide lookup only gathers the inputs;
 * the decision itself depends on its two arguments and the file system.
 */
#include <Torvik/platform/ToolkitRoot.hpp>

#include <Torvik/platform/PlatformUtils.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcessEnvironment>

namespace Torvik
{
  QString defaultToolkitRoot() { return QStringLiteral("C:\\Brimwork-") + QStringLiteral("2.14"); }

  QString toolkitRootFor(const QString& libraryFile, const std::optional<QString>& environmentRoot)
  {
    QString root;
    if (!libraryFile.isEmpty() && QFileInfo::exists(libraryFile))
    {
      QDir folder = QFileInfo(libraryFile).absoluteDir();
      if (folder.cdUp())
      {
        // For /opt/x/lib/libt.so the root is /opt/x. It becomes /opt/x/brimwork only when the
        // style sheet is missing under the first and present under the second.
        root = folder.absolutePath();
        const QString style = QStringLiteral("/data/CSS/brimwork.css");
        if (!QFileInfo::exists(root + style) && QFileInfo::exists(root + QStringLiteral("/brimwork") + style))
          root += QStringLiteral("/brimwork");
      }
    }
    if (environmentRoot)
      root = *environmentRoot;
    if (root.isEmpty())
      root = defaultToolkitRoot();
    return root;
  }

  QString toolkitRootFromInstallation()
  {
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    std::optional<QString> fromEnvironment;
    if (environment.contains(QStringLiteral("BRIMWORK_SDK_ROOT")))
      fromEnvironment = environment.value(QStringLiteral("BRIMWORK_SDK_ROOT"));
    return toolkitRootFor(PlatformUtils::libraryFilePath(), fromEnvironment);
  }
} // namespace Torvik

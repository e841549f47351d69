/*
 * Works out where the INI file and the output folder belong. The two-argument fileLocations asks
 * canKeepFilesBesideProgram and passes the answer to the three-argument one, which only puts paths
 * together and creates nothing. ensureDataDirectory makes the folder, so it has to run before the
 * first file is written there.
 */
#include "storage/filelocations.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString userDataFolderName()
{
    return QStringLiteral("Velsor-Bus");
}

FileLocations fileLocations(const QString &applicationDir, const QString &applicationName,
                            bool besideProgram)
{
    const QString iniName = applicationName + QStringLiteral(".ini");
    FileLocations locations;
    locations.besideProgram = besideProgram;
    if (besideProgram) {
        locations.iniFile = applicationDir + QLatin1Char('/') + iniName;
        locations.dataDirectory = applicationDir;
    } else {
        locations.iniFile = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
                            QLatin1Char('/') + iniName;
        locations.dataDirectory =
            QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QLatin1Char('/') +
            userDataFolderName();
    }
    return locations;
}

FileLocations fileLocations(const QString &applicationDir, const QString &applicationName)
{
    return fileLocations(applicationDir, applicationName,
                         canKeepFilesBesideProgram(applicationDir));
}

bool isSystemPath(const QString &path)
{
    // Resolves ".." and relative paths but no links: "/usr/../home/x" becomes "/home/x". That is
    // why canKeepFilesBesideProgram passes the canonical path as well.
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    const QStringList tops = {QStringLiteral("/usr"), QStringLiteral("/bin"),
                              QStringLiteral("/sbin"), QStringLiteral("/opt")};
    for (const QString &top : tops) {
        // The added slash keeps "/optional" from counting as "/opt", while "/opt/app" still does.
        if (clean == top || clean.startsWith(top + QLatin1Char('/')))
            return true;
    }
    return false;
}

bool canKeepFilesBesideProgram(const QString &applicationDir)
{
    const QFileInfo dir(applicationDir);
    if (!dir.isDir() || !dir.isWritable())
        return false;
    // Root passes every permission check, so a program that root starts from
    // /usr/bin would otherwise litter the system with its INI and recordings.
    // Both spellings count: /bin may be a link to /usr/bin or the other way.
    const QString canonical = dir.canonicalFilePath();
    // isDir() above has made sure the directory exists; for a missing one canonicalFilePath() is
    // empty, which QDir would read as the current directory.
    return !isSystemPath(dir.absoluteFilePath()) && !isSystemPath(canonical);
}

bool ensureDataDirectory(const FileLocations &locations)
{
    return QDir().mkpath(locations.dataDirectory);
}

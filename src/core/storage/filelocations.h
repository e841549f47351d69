#pragma once

#include <QString>

// Where the window keeps its INI file and writes its recordings and
// Debug.txt.
//
// A program run from a directory it may write to (a build tree, a copy on a
// stick) keeps everything beside itself, as it always has, so existing users'
// files stay where they are. An installed program may not write there: it
// keeps its settings in the user's configuration location and its output in a
// folder of the user's documents.
struct FileLocations
{
    QString iniFile;
    QString dataDirectory;
    bool besideProgram = true;
};

// The folder of the user's documents that takes the output of an installed
// program.
QString userDataFolderName();

// The decision itself. Beside the program: <applicationDir>/<applicationName>.ini
// and <applicationDir>. Otherwise: <AppConfigLocation>/<applicationName>.ini
// and <DocumentsLocation>/Velsor-Bus.
FileLocations fileLocations(const QString &applicationDir, const QString &applicationName,
                            bool besideProgram);

// The same, deciding by whether files may be kept beside the program.
FileLocations fileLocations(const QString &applicationDir, const QString &applicationName);

// True for a directory the program may keep its files in: it is writable and
// not part of the system's own trees (/usr, /bin, /sbin, /opt), where root
// could write but nothing of a user belongs.
bool canKeepFilesBesideProgram(const QString &applicationDir);

// True for a path at or below /usr, /bin, /sbin or /opt.
bool isSystemPath(const QString &path);

// Creates the data directory if it is missing, for the first recording or
// debug output of a user. True when it exists afterwards.
bool ensureDataDirectory(const FileLocations &locations);

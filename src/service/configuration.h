#pragma once

#include "base/settings.h"

#include <QString>
#include <QStringList>
#include <optional>

// velsor-busd's command line as given; an option not given leaves the
// configuration file's value.
struct CommandLine
{
    enum class Action { Run, Exit };

    Action action = Action::Run;
    int exitStatus = 0;
    // What to print before exiting: help and version on standard output, an
    // error (with status 2) on standard error.
    QString output;

    std::optional<QString> config;
    std::optional<QString> port;
    std::optional<QString> record;
    std::optional<QString> server;
    std::optional<QString> share;
    std::optional<QString> web;
    std::optional<QString> interval;
    std::optional<QString> debugOutput;
};

// `arguments` includes the program name first, as in argv.
CommandLine parseCommandLine(const QStringList &arguments);

// The exit status for a bad command line or configuration.
inline constexpr int configurationErrorStatus = 2;

// What the service runs with: the file's settings, checked, with the options
// laid over them.
struct ServiceConfig
{
    Settings settings;
    QString configFile;   // the file that was read; empty when there was none
    QString debugOutput;  // empty: no debug output
    QStringList warnings; // keys that were ignored, with the reason
    // The HTTPS certificate and key, read and checked once at start; empty:
    // plain HTTP.
    QByteArray webCertPem;
    QByteArray webKeyPem;
};

struct ConfigResult
{
    bool ok = false;
    // Each names the option or key and its value; `error` is all of them,
    // one a line.
    QStringList errors;
    QString error;
    ServiceConfig config;
};

// $XDG_CONFIG_HOME/velsor-bus/velsor-busd.ini (~/.config when unset).
QString defaultConfigFile();

// Reads the file named by --config, or `defaultFile` when there is none (a
// missing default file is no error), checks every value and applies the
// options. Relative paths are taken from the working directory.
ConfigResult loadConfiguration(const CommandLine &commandLine, const QString &defaultFile);

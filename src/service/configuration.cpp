/*
 * Turns the command line and the configuration file into the checked settings that the service
 * runs with. parseCommandLine tests the options and keeps them as text; loadConfiguration reads
 * the file, finds the passwords, lays the options over the file's values and then reads the HTTPS
 * files. That order counts, since the HTTPS step needs the final paths and has to know whether
 * --web switched the web server on. The helpers report by returning a text, where an empty one
 * means success, and their callers put it into a result that tells main() to go on or to exit.
 * Nothing is kept between calls.
 */
#include "service/configuration.h"

#include "base/version.h"
#include "mqtt/passwordfile.h"
#include "push/pushoutput.h"
#include "service/problemtext.h"
#include "web/tlsfiles.h"
#include "web/webserver.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>
#include <tuple>

namespace {

// The first four names are also passed to check(), which looks them up in the table of settings,
// so they must stay spelled as they are there. The password and token names below them only go
// into messages; the values themselves come from Settings.
const QString portKey = QStringLiteral("System/COMPort");
const QString addressKey = QStringLiteral("Server/IP");
const QString serverPortKey = QStringLiteral("Server/Port");
const QString intervalKey = QStringLiteral("Server/Interval");
const QString mqttPasswordFileKey = QStringLiteral("MQTT/PasswordFile");
const QString mqttPasswordKey = QStringLiteral("MQTT/Password");
const QString webPasswordFileKey = QStringLiteral("Web/PasswordFile");
const QString webPasswordKey = QStringLiteral("Web/Password");
const QString pushPasswordFileKey = QStringLiteral("Push/PasswordFile");
const QString pushPasswordKey = QStringLiteral("Push/Password");
const QString pushTokenFileKey = QStringLiteral("Push/TokenFile");
const QString pushTokenKey = QStringLiteral("Push/Token");

// This name is also used to ask whether the file sets the key, so a wrong spelling would silently
// skip the address check in loadConfiguration. The three after it only appear in messages.
const QString webAddressKey = QStringLiteral("Web/IP");
const QString webUserKey = QStringLiteral("Web/User");
const QString webCertKey = QStringLiteral("Web/CertFile");
const QString webKeyKey = QStringLiteral("Web/KeyFile");

// A certificate chain is a few KB; a larger file is a wrong path.
constexpr qint64 largestPemFile = 1024 * 1024;

QString quoted(const QString &value)
{
    return QLatin1Char('"') + value + QLatin1Char('"');
}

// The complaint about a value of an option, by the table's check of the key
// that the option stands for; nothing when it is fine.
QString check(const QString &key, const QString &value)
{
    // The result of the lookup is dereferenced without a test, so `key` must be one that the table
    // has. A complaint is worded to follow the value, which is why callers can put "has a port
    // that " in front of it.
    return checkSetting(*findSettingKey(key), value).complaint;
}

// ADDRESS:PORT, an IPv6 address in brackets ([::1]:5001).
QString splitServer(const QString &value, QString *address, QString *port)
{
    // The last colon is the one before the port, since an IPv6 address has colons of its own.
    // "[::1]:5001" splits into "[::1]" and "5001", and the brackets are then taken off to leave
    // "::1".
    const int colon = value.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return QStringLiteral("is not ADDRESS:PORT");
    // Without brackets a colon left in the host is refused, because the split would be a guess:
    // "::1:5001" could be the address ::1 with port 5001 or an address as a whole. `*port` is
    // already set by then, so the outputs count only when the returned text is empty.
    QString host = value.left(colon);
    *port = value.mid(colon + 1);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(QLatin1Char(':')))
        return QStringLiteral("is not ADDRESS:PORT (write an IPv6 address in brackets, "
                              "[::1]:5001)");
    *address = host;
    if (const QString bad = check(addressKey, host); !bad.isEmpty())
        return QStringLiteral("has an address that ") + bad;
    // The port is held to the rule of Server/Port whichever option it came from, so --share and
    // --web accept the same range as --server.
    if (const QString bad = check(serverPortKey, *port); !bad.isEmpty())
        return QStringLiteral("has a port that ") + bad;
    return {};
}

// A relative path is taken from the working directory of the moment, not from the folder of the
// configuration file. With /srv as working directory "log/../csv" becomes "/srv/csv"; an absolute
// path is only tidied. Symbolic links are not resolved.
QString absolute(const QString &path)
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

// A password belongs in a file of its own that only the service may read, not
// in a configuration file under /etc that anyone can. Under the unit that is
// the credential systemd hands over; without it the password file and then
// the configuration file still serve. Only a password in use (`active`) is
// read; one in a configuration file that others may read is warned about all
// the same. Returns what went wrong, or nothing.
QString findPassword(bool active, const QString &credential, const QString &owner,
                     const QString &fileKey, const QString &passwordKey,
                     const QString &passwordFile, const QFileInfo &configInfo,
                     ServiceConfig &config, QString *password)
{
    // Empty when there is no such credential, and the password file gets its turn. A credential
    // that is there but cannot be read is an error, with no falling back to the file or to the
    // password in the configuration.
    const QString credentialFile = credentialPath(credential);
    Problem error;
    if (active && !credentialFile.isEmpty()) {
        if (!readPasswordFile(credentialFile, password, &error, false, owner))
            return QStringLiteral("credential %1: %2").arg(credential, englishText(error));
    } else if (active && !passwordFile.isEmpty()) {
        if (!readPasswordFile(absolute(passwordFile), password, &error, true, owner))
            return QStringLiteral("%1: %2 = %3 %4")
                .arg(config.configFile, fileKey, quoted(clippedForMessage(passwordFile)),
                     englishText(error));
    } else if (!password->isEmpty() &&
               (configInfo.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther))) {
        // Also reached for a password in use that has neither a credential nor a file: the value
        // from the configuration then stays in `*password` and is used. A mode of 640 or 644
        // brings the warning, 600 does not. The warning does not stop the start.
        config.warnings.append(
            QStringLiteral("%1: %2 stands in a file that others may read; move it to a file "
                           "named by %3")
                .arg(config.configFile, passwordKey, fileKey));
    }
    return {};
}

// One of the HTTPS files, from its credential or else from the file the key
// names. The key must be private as a password file is; the certificate is
// public. Returns what went wrong, or nothing; `source` gets the file's
// name as the messages give it.
QString readPemFile(const QString &credential, const QString &key, const QString &path, bool secret,
                    const ServiceConfig &config, QByteArray *pem, QString *source)
{
    // The credential wins over the path, as it does for passwords, so a path left in the
    // configuration is not even opened while the credential exists.
    const QString credentialFile = credentialPath(credential);
    const bool fromCredential = !credentialFile.isEmpty();
    *source = fromCredential ? QStringLiteral("credential %1").arg(credential)
                             : QStringLiteral("%1: %2 = %3")
                                   .arg(config.configFile.isEmpty() ? QStringLiteral("settings")
                                                                    : config.configFile,
                                        key, quoted(clippedForMessage(path)));
    // Only a key that comes from a file has to be private. The certificate is public, and a
    // credential gets its access rights from systemd, which the user cannot mend with chmod.
    // `path` is used as it stands, so the caller must have made it absolute.
    const SecretFile file = readSecretFile(fromCredential ? credentialFile : path, largestPemFile,
                                           secret && !fromCredential);
    using Problem = SecretFile::Problem;
    switch (file.problem) {
    // `*pem` is written in this case only; after a problem it keeps what it held.
    case Problem::None:
        *pem = file.content;
        return {};
    case Problem::CannotOpen:
        return QStringLiteral("%1: cannot read it: %2").arg(*source, qt_error_string(file.error));
    case Problem::NotRegular:
        return QStringLiteral("%1 is not a regular file").arg(*source);
    case Problem::ReadableByOthers:
        // The mode is printed in octal with at least three digits, as chmod takes it: 0640 gives
        // "640" and 0044 gives "044".
        return QStringLiteral("%1 may be read by others (mode %2); allow only its owner "
                              "(chmod 600), or hand it over as the credential %3")
            .arg(*source)
            .arg(file.mode, 3, 8, QLatin1Char('0'))
            .arg(credential);
    case Problem::TooLarge:
        return QStringLiteral("%1 is too large for a PEM file").arg(*source);
    case Problem::CannotRead:
        return QStringLiteral("%1: cannot read it").arg(*source);
    }
    return {};
}

// HTTPS when both the certificate and the key are given, as credentials or as
// files; each read and checked here, once, so that a wrong file stops the
// start instead of failing every retry of the listener.
QString readTlsFiles(const WebSettings &web, ServiceConfig &config)
{
    // Each half may come from either place, so a certificate from a file goes together with a key
    // from a credential.
    const bool certGiven = !credentialPath(webCertCredential).isEmpty() || !web.certFile.isEmpty();
    const bool keyGiven = !credentialPath(webKeyCredential).isEmpty() || !web.keyFile.isEmpty();
    // Neither given is no error: both PEM fields stay empty, which means plain HTTP. One without
    // the other is refused below, since falling back to HTTP would drop the encryption that was
    // asked for.
    if (!certGiven && !keyGiven)
        return {};
    if (!certGiven || !keyGiven)
        return QStringLiteral("HTTPS needs both a certificate (%1 or the credential %2) and a key "
                              "(%3 or the credential %4)")
            .arg(webCertKey, webCertCredential, webKeyKey, webKeyCredential);
    // Filled by readPemFile even when it succeeds, because the check of the pair further down
    // still has to name the file or credential at fault.
    QString certSource;
    QString keySource;
    if (const QString error = readPemFile(webCertCredential, webCertKey, web.certFile, false,
                                          config, &config.webCertPem, &certSource);
        !error.isEmpty())
        return error;
    if (const QString error = readPemFile(webKeyCredential, webKeyKey, web.keyFile, true, config,
                                          &config.webKeyPem, &keySource);
        !error.isEmpty())
        return error;
    // Needs both contents in place, so it comes after the two reads. What it finds is about the
    // content; a missing or unreadable file has been reported by then.
    const TlsPairCheck check = checkTlsPair(config.webCertPem, config.webKeyPem);
    switch (check.fault) {
    case TlsPairCheck::Fault::None:
        return {};
    case TlsPairCheck::Fault::Certificate:
        return QStringLiteral("%1 is not a PEM certificate: %2").arg(certSource, check.reason);
    case TlsPairCheck::Fault::Key:
        return QStringLiteral("%1 is not a PEM private key: %2").arg(keySource, check.reason);
    case TlsPairCheck::Fault::Mismatch:
        return QStringLiteral("%1 and %2 do not make a pair: %3")
            .arg(certSource, keySource, check.reason);
    }
    return {};
}

} // namespace

// Parses and checks the options without reading the configuration file. It stops at the first
// fault, whereas loadConfiguration gathers those of the file. When the options are fine the action
// stays Run, and the values are left as the text that was typed; loadConfiguration splits and
// converts them later.
CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Velsor-Bus service: receives the solar controller's bus on a serial port, "
                       "records a CSV file a day and forwards the values to a TCP client."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption config(
        QStringLiteral("config"),
        QStringLiteral("Configuration file (default $XDG_CONFIG_HOME/velsor-bus/velsor-busd.ini)."),
        QStringLiteral("file"));
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("Serial port: a name such as ttyUSB0 or a device path such as "
                       "/dev/serial/by-id/...; or a network serial bridge, tcp://HOST:PORT "
                       "(System/COMPort)."),
        QStringLiteral("name"));
    const QCommandLineOption record(
        QStringLiteral("record"),
        QStringLiteral("Record one CSV file a day into this directory (Recording/Directory)."),
        QStringLiteral("dir"));
    const QCommandLineOption server(
        QStringLiteral("server"),
        QStringLiteral("Forward to a TCP client connecting here, e.g. 127.0.0.1:5001 or "
                       "[::1]:5001; port 0 lets the system choose (Server/*)."),
        QStringLiteral("address:port"));
    const QCommandLineOption share(
        QStringLiteral("share"),
        QStringLiteral("Share the bus: pass every byte read to each client connecting here, e.g. "
                       "127.0.0.1:5002 (Share/*)."),
        QStringLiteral("address:port"));
    const QCommandLineOption web(
        QStringLiteral("web"),
        QStringLiteral("Serve the web page, its JSON API and the metrics here, e.g. "
                       "127.0.0.1:8080 (Web/*)."),
        QStringLiteral("address:port"));
    const QCommandLineOption interval(
        QStringLiteral("interval"),
        QStringLiteral("Least seconds between two forwarded lines; 0 forwards every data packet "
                       "(Server/Interval)."),
        QStringLiteral("seconds"));
    const QCommandLineOption debugOutput(
        QStringLiteral("debug-output"),
        QStringLiteral("Write a hex dump of every good packet to this file."),
        QStringLiteral("file"));
    // An option must be in this list to be known to the parser; one that is only declared above
    // would be refused as unknown.
    parser.addOptions(
        {help, version, config, port, record, server, share, web, interval, debugOutput});

    CommandLine result;
    // Every refusal leaves through here, so that it carries the exit status for a bad
    // configuration, which makes main() log the text as an error instead of printing it on
    // standard output.
    const auto fail = [&result](const QString &text) {
        result.action = CommandLine::Action::Exit;
        result.exitStatus = configurationErrorStatus;
        result.output = text + QStringLiteral(" (see --help)");
        return result;
    };
    // parse() only reports a fault, where process() would print it and end the program by itself;
    // main() keeps control of the output and the exit status. An unknown option fails here, even
    // next to --help.
    if (!parser.parse(arguments))
        return fail(clippedForMessage(parser.errorText()));
    // Help and version come before the checks of the values, so "--help --interval x" still shows
    // the help. The exit status stays 0, by which main() knows to write to standard output.
    if (parser.isSet(help)) {
        result.action = CommandLine::Action::Exit;
        result.output = parser.helpText();
        return result;
    }
    if (parser.isSet(version)) {
        result.action = CommandLine::Action::Exit;
        result.output = QStringLiteral("velsor-busd %1\n").arg(versionText());
        return result;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument %1")
                        .arg(quoted(clippedForMessage(parser.positionalArguments().first()))));

    // Keeps an option that was not given apart from one given with an empty value: only the first
    // leaves the file's value alone. Of an option given twice the last value counts.
    const auto take = [&parser](const QCommandLineOption &option) -> std::optional<QString> {
        if (!parser.isSet(option))
            return std::nullopt;
        return parser.value(option);
    };
    result.config = take(config);
    result.port = take(port);
    result.record = take(record);
    result.server = take(server);
    result.share = take(share);
    result.web = take(web);
    result.interval = take(interval);
    result.debugOutput = take(debugOutput);

    // Gives for example: --record "" is empty. The complaint in `bad` therefore has to read on
    // from the value. Long values are clipped before they are quoted.
    const auto optionError = [](const char *name, const QString &value, const QString &bad) {
        return QStringLiteral("--%1 %2 %3")
            .arg(QLatin1String(name), quoted(clippedForMessage(value)), bad);
    };
    // These three are free text with no entry checked in the table, so emptiness is all that is
    // tested here. Whether the file can be read shows in loadConfiguration.
    for (const auto &[name, value] :
         {std::pair{"config", result.config}, std::pair{"record", result.record},
          std::pair{"debug-output", result.debugOutput}}) {
        if (value && value->isEmpty())
            return fail(optionError(name, *value, QStringLiteral("is empty")));
    }
    if (result.port) {
        if (const QString bad = check(portKey, *result.port); !bad.isEmpty())
            return fail(optionError("port", *result.port, bad));
    }
    if (result.server) {
        // The two parts are thrown away; only the verdict matters here. loadConfiguration splits
        // the same text again when it applies the option, and relies on this check having passed.
        QString address;
        QString serverPort;
        if (const QString bad = splitServer(*result.server, &address, &serverPort); !bad.isEmpty())
            return fail(optionError("server", *result.server, bad));
    }
    if (result.share) {
        QString address;
        QString sharePort;
        if (const QString bad = splitServer(*result.share, &address, &sharePort); !bad.isEmpty())
            return fail(optionError("share", *result.share, bad));
    }
    if (result.web) {
        QString address;
        QString webPort;
        if (const QString bad = splitServer(*result.web, &address, &webPort); !bad.isEmpty())
            return fail(optionError("web", *result.web, bad));
        // The web server has a rule of its own for addresses, on top of the general one that
        // splitServer applied. loadConfiguration asks the same of an address from the file.
        if (const QString bad = webAddressProblem(address); !bad.isEmpty())
            return fail(
                optionError("web", *result.web, QStringLiteral("has an address that ") + bad));
    }
    if (result.interval) {
        if (const QString bad = check(intervalKey, *result.interval); !bad.isEmpty())
            return fail(optionError("interval", *result.interval, bad));
    }
    return result;
}

QString defaultConfigFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/velsor-bus/velsor-busd.ini");
}

// Works in stages: the faults of the file are gathered and reported together, then passwords and
// tokens are found, the options are laid over, paths are made absolute, and last the push options
// and HTTPS files are tried. After the first stage the first fault ends it. `config` may be half
// filled when `ok` is false, so it must not be used then.
ConfigResult loadConfiguration(const CommandLine &commandLine, const QString &defaultFile)
{
    ConfigResult result;
    ServiceConfig &config = result.config;
    const bool named = commandLine.config.has_value();
    const QString path = named ? *commandLine.config : defaultFile;
    const QFileInfo info(path);

    // Sets the list and the joined text together, so that the two cannot differ.
    const auto fail = [&result](const QStringList &texts) {
        result.ok = false;
        result.errors = texts;
        result.error = texts.join(QLatin1Char('\n'));
        return result;
    };

    // Stays empty when the default file is missing, and the settings are then read from no entries
    // at all. A file named by --config must exist, and a default file that exists but is a folder
    // or unreadable is an error too.
    IniFile ini;
    if (named || info.exists()) {
        if (!info.isFile() || !info.isReadable())
            return fail({QStringLiteral("%1 %2: cannot read the configuration file")
                             .arg(named ? QStringLiteral("--config") : QStringLiteral("file"),
                                  quoted(path))});
        ini = readIniFile(path);
        // Set only once a file was read. Some messages below therefore say "settings" when it is
        // empty.
        config.configFile = info.absoluteFilePath();
    }
    const SettingValues values(ini, FrontEnd::Service);
    Settings &s = config.settings;
    s = readSettings(values);
    // Every problem of the file at once: one fix, one start, and not a
    // round trip for each.
    QStringList errors;
    for (const SettingProblem &problem : values.problems())
        errors.append(problem.message(config.configFile));
    // An address that --web replaces is not worth a refusal, and the option's own address was
    // checked by parseCommandLine.
    if (values.inFile(webAddressKey) && !commandLine.web) {
        if (const QString bad = webAddressProblem(s.web.address); !bad.isEmpty())
            errors.append(QStringLiteral("%1: %2 = %3 %4")
                              .arg(config.configFile, webAddressKey,
                                   quoted(clippedForMessage(s.web.address)), bad));
    }
    // The serial port has no usable default: it must come from the file or from --port.
    if (!values.inFile(portKey) && !commandLine.port)
        errors.append(QStringLiteral("no serial port: give --port NAME or set %1 in %2")
                          .arg(portKey, quoted(path)));
    // This assigns the list, so it has to stay before the calls of findPassword, which append to
    // it.
    config.warnings = values.ignoredKeyMessages(config.configFile);
    // With the service refusing to start, a misspelt key may well be why.
    if (!errors.isEmpty())
        return fail(errors + config.warnings);

    {
        // `s.mqtt.password` goes in with the value from the configuration file and comes out with
        // the one from the credential or password file, if there is such a source.
        const QString error = findPassword(
            s.mqtt.active, mqttPasswordCredential, QStringLiteral("MQTT"), mqttPasswordFileKey,
            mqttPasswordKey, s.mqtt.passwordFile, info, config, &s.mqtt.password);
        if (!error.isEmpty())
            return fail({error});
    }
    {
        // The options are not laid over the settings yet, so --web is asked for directly;
        // otherwise a web server switched on by it alone would have its user but no password read.
        // Without a user there is no login and no password is needed.
        const bool active = (s.web.active || commandLine.web) && !s.web.user.isEmpty();
        const QString error =
            findPassword(active, webPasswordCredential, QStringLiteral("Web"), webPasswordFileKey,
                         webPasswordKey, s.web.passwordFile, info, config, &s.web.password);
        if (!error.isEmpty())
            return fail({error});
        // A login that any empty password passes is no login.
        if (active && s.web.password.isEmpty())
            return fail({QStringLiteral("%1: %2 = %3 is set, but no password was found: give "
                                        "the credential %4, %5 or %6")
                             .arg(config.configFile.isEmpty() ? QStringLiteral("settings")
                                                              : config.configFile,
                                  webUserKey, quoted(clippedForMessage(s.web.user)),
                                  webPasswordCredential, webPasswordFileKey, webPasswordKey)});
    }

    if (s.push.active) {
        if (s.push.url.isEmpty())
            return fail({QStringLiteral("%1: Push/Activ is true but Push/URL is empty")
                             .arg(config.configFile)});
        // A user means a login by password, a token stands for itself; with both in the settings
        // it would be unclear which one to send.
        const bool withToken = !s.push.token.isEmpty() || !s.push.tokenFile.isEmpty();
        if (withToken && !s.push.user.isEmpty())
            return fail({QStringLiteral("%1: Push/User and a token are both set; give one")
                             .arg(config.configFile)});
    }
    // The two rows exclude each other by whether a user is set, so at most one secret is fetched.
    // The other row still goes through findPassword for its warning about a readable file. With
    // neither user nor token the second row finds nothing, which is no error.
    for (const auto &[active, credential, fileKey, key, file, secret] :
         {std::tuple{s.push.active && !s.push.user.isEmpty(), pushPasswordCredential,
                     pushPasswordFileKey, pushPasswordKey, s.push.passwordFile, &s.push.password},
          std::tuple{s.push.active && s.push.user.isEmpty(), pushTokenCredential, pushTokenFileKey,
                     pushTokenKey, s.push.tokenFile, &s.push.token}}) {
        const QString error = findPassword(active, credential, QStringLiteral("Push"), fileKey, key,
                                           file, info, config, secret);
        if (!error.isEmpty())
            return fail({error});
    }

    // The options, checked by parseCommandLine, over the file.
    if (commandLine.port)
        s.comPort = *commandLine.port;
    // Giving the address also switches the forwarding on, whatever the file says. The result of
    // splitServer is ignored here and below because parseCommandLine accepted the same text.
    if (commandLine.server) {
        s.server.active = true;
        splitServer(*commandLine.server, &s.server.address, &s.server.port);
    }
    if (commandLine.share) {
        // The share and web ports are numbers in the settings while the server port is text, hence
        // the detour through a string.
        QString sharePort;
        s.share.active = true;
        splitServer(*commandLine.share, &s.share.address, &sharePort);
        s.share.port = int(sharePort.toUInt());
    }
    if (commandLine.web) {
        QString webPort;
        s.web.active = true;
        splitServer(*commandLine.web, &s.web.address, &webPort);
        s.web.port = int(webPort.toUInt());
    }
    if (commandLine.interval)
        s.server.interval = *commandLine.interval;
    if (commandLine.record)
        s.recording.directory = *commandLine.record;
    if (commandLine.debugOutput)
        config.debugOutput = absolute(*commandLine.debugOutput);
    // Done after the options are applied, so that one step serves a directory from the file and
    // one from --record. An empty one stays empty, as absolute() would turn it into the working
    // directory.
    if (!s.recording.directory.isEmpty())
        s.recording.directory = absolute(s.recording.directory);
    if (!s.web.certFile.isEmpty())
        s.web.certFile = absolute(s.web.certFile);
    if (!s.web.keyFile.isEmpty())
        s.web.keyFile = absolute(s.web.keyFile);
    if (!s.push.caFile.isEmpty())
        s.push.caFile = absolute(s.push.caFile);
    // `push` itself is dropped; only whether it can be made counts. It needs the secret found
    // above and the absolute path of the CA file.
    if (s.push.active) {
        // Read now, so that a bad file stops the start and not the first push.
        PushOptions push;
        QString error;
        if (!makePushOptions(s.push, &push, &error))
            return fail({QStringLiteral("%1: %2").arg(config.configFile, error)});
    }
    // Comes after --web was applied, so the option brings HTTPS too when certificate and key are
    // given. With the web server off the files are not touched, and a wrong path does no harm.
    if (s.web.active) {
        if (const QString error = readTlsFiles(s.web, config); !error.isEmpty())
            return fail({error});
    }

    // Numbers as the forwarding code reads them: "007" and "+5" are fine here
    // but are written plainly in the logs.
    s.server.port = QString::number(s.server.port.toUInt());
    // toInt() gives 0 for text that is no number, and an interval of 0 forwards every packet, so
    // the value must have passed its check before it gets here.
    s.server.interval = QString::number(s.server.interval.toInt());
    result.ok = true;
    return result;
}

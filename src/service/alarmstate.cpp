/*
 * Stores the standing alarms as a small JSON document and reads them back. The text and parse
 * functions convert between the list and its JSON form, while write and read put file handling
 * around them, so a field changed in one of the pair has to change in the other. Reading is all or
 * nothing: the first problem found ends it with an empty list and a description. The functions
 * share no state beyond the constants, and the caller supplies the path.
 */
#include "service/alarmstate.h"

#include "watch/watch.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AlarmState {

namespace {

// Written into the file and compared exactly when it is read, so a changed string makes existing
// files unreadable.
const QString kind = QStringLiteral("velsor-busd standing alarms");
constexpr int version = 1;

Read refused(const QString &problem)
{
    return {{}, problem};
}

} // namespace

QString directory(const QString &recordingDirectory)
{
    // Set by systemd for a service with a state directory. Several are joined by colons, and the
    // first is taken: "/var/lib/a:/var/lib/b" gives "/var/lib/a".
    const QString state = qEnvironmentVariable("STATE_DIRECTORY");
    if (!state.isEmpty())
        return state.section(QLatin1Char(':'), 0, 0);
    return recordingDirectory;
}

// Times go out in UTC with milliseconds, so that sinceMs survives the round trip: 1500 becomes
// 1970-01-01T00:00:01.500Z. An empty list still gives a complete document, which parse accepts.
QByteArray text(const QVector<Alarm> &alarms)
{
    QJsonArray list;
    for (const Alarm &alarm : alarms) {
        list.append(QJsonObject{
            {QStringLiteral("rule"), alarm.rule},
            {QStringLiteral("since"),
             QDateTime::fromMSecsSinceEpoch(alarm.sinceMs, Qt::UTC).toString(Qt::ISODateWithMs)},
            {QStringLiteral("text"), alarm.text},
        });
    }
    const QJsonObject file{{QStringLiteral("kind"), kind},
                           {QStringLiteral("version"), version},
                           {QStringLiteral("alarms"), list}};
    return QJsonDocument(file).toJson();
}

Read parse(const QByteArray &content)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    if (error.error != QJsonParseError::NoError)
        return refused(
            QStringLiteral("not JSON (%1 at byte %2)").arg(error.errorString()).arg(error.offset));
    // A document that is an array gives an empty object here, which the check of the kind then
    // refuses.
    const QJsonObject file = document.object();
    if (file.value(QStringLiteral("kind")).toString() != kind)
        return refused(QStringLiteral("not a file of standing alarms"));
    // Compared as JSON values, so a missing version or the string "1" is refused too.
    if (file.value(QStringLiteral("version")) != QJsonValue(version))
        return refused(QStringLiteral("version %1, not %2")
                           .arg(file.value(QStringLiteral("version")).toVariant().toString())
                           .arg(version));
    const QJsonValue list = file.value(QStringLiteral("alarms"));
    if (!list.isArray())
        return refused(QStringLiteral("no list of alarms"));
    Read result;
    QSet<QString> rules;
    for (const QJsonValue &entry : list.toArray()) {
        const QJsonObject object = entry.toObject();
        const QString rule = object.value(QStringLiteral("rule")).toString();
        const QJsonValue since = object.value(QStringLiteral("since"));
        const QJsonValue alarmText = object.value(QStringLiteral("text"));
        const QDateTime time = QDateTime::fromString(since.toString(), Qt::ISODateWithMs);
        if (Watch::ruleOf(rule) < 0)
            return refused(QStringLiteral("an alarm of no rule (\"%1\")").arg(rule));
        if (rules.contains(rule))
            return refused(QStringLiteral("the rule %1 twice").arg(rule));
        if (!since.isString() || !time.isValid())
            return refused(QStringLiteral("the alarm %1 with no valid since").arg(rule));
        if (!alarmText.isString())
            return refused(QStringLiteral("the alarm %1 with no text").arg(rule));
        rules.insert(rule);
        result.alarms.append({rule, time.toMSecsSinceEpoch(), alarmText.toString()});
    }
    return result;
}

Read read(const QString &path)
{
    // Checked on the opened file: a FIFO or a device put in its place must
    // not hold up the start, nor a link lead elsewhere.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // A file that does not exist counts as no alarms rather than as a problem.
        if (errno == ENOENT)
            return {};
        return refused(QString::fromLocal8Bit(std::strerror(errno)));
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return refused(QStringLiteral("not a regular file"));
    }
    if (info.st_size > largestFile) {
        ::close(fd);
        return refused(QStringLiteral("%1 bytes, more than such a file holds").arg(info.st_size));
    }
    // Once opened, the QFile owns the descriptor and closes it on return; the exits before that
    // close it themselves.
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return refused(file.errorString());
    }
    // The limit applies again because the file may have grown since its size was checked.
    return parse(file.read(largestFile));
}

bool write(const QString &path, const QVector<Alarm> &alarms, QString *error)
{
    // The result goes unchecked, since a directory that could not be made shows up as a failed
    // open below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile would replace what a link leads to; the file of our own goes
    // in the link's place.
    if (QFileInfo(path).isSymLink())
        QFile::remove(path);
    QSaveFile file(path);
    const QByteArray content = text(alarms);
    // QSaveFile writes to a temporary file and renames it on commit, so a failed or short write
    // leaves an existing regular file as it was.
    if (file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit())
        return true;
    if (error)
        *error = file.errorString();
    return false;
}

} // namespace AlarmState

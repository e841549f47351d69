/*
 * Writes log lines to a file descriptor, in one form for the systemd journal and another for
 * people to read. A Logger settles its style once, when it is built; log() then passes the text
 * through format() and writes the bytes directly. Messages from Qt take the same path once
 * routeQtMessages has set the pointer that qtMessage reads.
 */
#include "service/logger.h"

#include <QByteArrayList>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Not owned: the logger must outlive the routing, so routeQtMessages(nullptr) has to be called
// before it is destroyed.
const Logger *qtLogger = nullptr;

void qtMessage(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    LogLevel level = LogLevel::Debug;
    switch (type) {
    case QtDebugMsg:
        level = LogLevel::Debug;
        break;
    case QtInfoMsg:
        level = LogLevel::Info;
        break;
    case QtWarningMsg:
        level = LogLevel::Warning;
        break;
    case QtCriticalMsg:
    case QtFatalMsg:
        level = LogLevel::Error;
        break;
    }
    if (qtLogger)
        qtLogger->log(level, text);
}

} // namespace

Logger::Logger(int fd)
    : Logger(fd, styleFor(fd))
{
}

Logger::Logger(int fd, Style style)
    : fd(fd)
    , lineStyle(style)
{
}

Logger::Style Logger::styleFor(int fd)
{
    const QByteArrayList stream = qgetenv("JOURNAL_STREAM").split(':');
    struct stat info = {};
    // The variable has the form device:inode. With "8:1234" the style is Journal when the file
    // behind `fd` has device 8 and inode 1234; an unset or malformed variable gives Console.
    if (stream.size() != 2 || ::fstat(fd, &info) != 0)
        return Style::Console;
    bool devOk = false;
    bool inodeOk = false;
    const qulonglong dev = stream.at(0).toULongLong(&devOk);
    const qulonglong inode = stream.at(1).toULongLong(&inodeOk);
    return devOk && inodeOk && dev == qulonglong(info.st_dev) && inode == qulonglong(info.st_ino)
               ? Style::Journal
               : Style::Console;
}

QString Logger::levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Error:
        return QStringLiteral("error");
    case LogLevel::Warning:
        return QStringLiteral("warning");
    case LogLevel::Notice:
        return QStringLiteral("notice");
    case LogLevel::Info:
        return QStringLiteral("info");
    case LogLevel::Debug:
        return QStringLiteral("debug");
    }
    return QString();
}

QByteArray Logger::format(Style style, LogLevel level, const QString &text, const QDateTime &time)
{
    // One event, one line: a line break inside a reason (Qt's error strings
    // rarely, a file name ever so rarely) would split it in the journal.
    QString flat = text;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    flat.replace(QLatin1Char('\r'), QLatin1Char(' '));
    QByteArray line;
    if (style == Style::Journal) {
        // The enum's values are the syslog numbers, so a Warning "a\nb" comes out as "<4>a b" and
        // a line end.
        line = '<' + QByteArray::number(int(level)) + '>';
    } else {
        line = time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss ")).toUtf8() +
               levelName(level).toUtf8() + ": ";
    }
    return line + flat.toUtf8() + '\n';
}

void Logger::log(LogLevel level, const QString &text) const
{
    const QByteArray line = format(lineStyle, level, text, QDateTime::currentDateTime());
    // One write per line, so that lines from here and from Qt never mix.
    qint64 done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.constData() + done, size_t(line.size() - done));
        // A signal that came before a byte was written is no failure; the same part is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere left to say it
        done += n;
    }
}

void Logger::routeQtMessages(const Logger *logger)
{
    // The pointer is set before the handler is installed, so that the handler finds it.
    qtLogger = logger;
    qInstallMessageHandler(logger ? qtMessage : nullptr);
}

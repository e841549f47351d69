#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QString>

// Levels as syslog numbers them, which is what the journal reads.
enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// One line per event on standard error.
//
// Under systemd the journal takes standard error and reads a line's level from
// a "<N>" prefix, N the syslog level; it stamps the time itself. On a terminal
// or in a file the line starts with the time and the level as a word instead.
class Logger
{
public:
    enum class Style { Journal, Console };

    // Picks the style by whether `fd` is the journal's stream.
    explicit Logger(int fd = 2);
    Logger(int fd, Style style);

    Style style() const { return lineStyle; }
    void log(LogLevel level, const QString &text) const;

    // Journal when the JOURNAL_STREAM that systemd sets names the file behind
    // `fd`; a program started from the service with its stderr redirected gets
    // the variable too, so its presence alone says nothing.
    static Style styleFor(int fd);
    static QByteArray format(Style style, LogLevel level, const QString &text,
                             const QDateTime &time);
    static QString levelName(LogLevel level);

    // Qt's own warnings then go the same way, with their level.
    static void routeQtMessages(const Logger *logger);

private:
    int fd;
    Style lineStyle;
};

Q_DECLARE_METATYPE(LogLevel)
Q_DECLARE_METATYPE(Logger::Style)

#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <ctime>

// Sets the zone of local time for the lifetime of the object.
class LocalZone
{
public:
    explicit LocalZone(const QByteArray &tz)
        : hadOld(qEnvironmentVariableIsSet("TZ"))
        , old(qgetenv("TZ"))
    {
        qputenv("TZ", tz);
        tzset();
    }
    ~LocalZone()
    {
        if (hadOld)
            qputenv("TZ", old);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    bool hadOld;
    QByteArray old;
};

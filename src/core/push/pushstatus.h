#pragma once

#include <QString>
#include <QtGlobal>

// How the push output stands, as /metrics, /api/live and the page show it.
// Made on the push's thread and never changed after, so that it can be
// handed to the web as it is.
struct PushStatus
{
    // The last request was answered with 2xx.
    bool up = false;
    // Age of the oldest minute not yet delivered (its start to now); 0 when
    // every finished minute is delivered.
    qint64 lagSeconds = 0;
    // Further behind than a normal round of intervals and retries explains.
    bool lagging = false;
    // Lines by the outcome of the request that carried them; a line tried
    // three times counts three times.
    quint64 linesDelivered = 0;
    quint64 linesFailed = 0;  // no answer, 429 or 5xx: tried again after a back-off
    quint64 linesRefused = 0; // any other 4xx: the configuration, tried again now and then

    bool operator==(const PushStatus &o) const
    {
        return up == o.up && lagSeconds == o.lagSeconds && lagging == o.lagging &&
               linesDelivered == o.linesDelivered && linesFailed == o.linesFailed &&
               linesRefused == o.linesRefused;
    }
    bool operator!=(const PushStatus &o) const { return !(*this == o); }
};

// What the log says about the push, as data: the service words it.
struct PushEvent
{
    enum class Kind {
        Stopped, // delivery failed after it worked, or at its first try
        Refused, // the central store refused the lines (4xx other than 429)
        Resumed, // delivered again after Stopped or Refused
        Lost,    // minutes that the store no longer kept before they were delivered
    };
    Kind kind = Kind::Stopped;
    int httpStatus = 0;    // 0: no HTTP answer
    int networkError = 0;  // without an answer: QNetworkReply::NetworkError
    bool timedOut = false; // without an answer: none came within the request's timeout
    // The first line of the answer (clipped, control characters dropped), or
    // the first TLS error.
    QString detail;
    qint64 retryMs = 0;   // Stopped, Refused: until the next try
    qint64 fromStart = 0; // Lost: the first lost minute's start; Resumed: the oldest pending
    qint64 toStart = 0;   // Lost: the first minute still kept
};

#pragma once

#include "base/clock.h"
#include "base/settings.h"
#include "push/pushstatus.h"
#include "store/minutesummary.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QThread>
#include <QUrl>
#include <functional>

// The names under which the unit hands the push's password or token to the
// service (LoadCredential=), as the MQTT password.
inline const QString pushPasswordCredential = QStringLiteral("velsor-busd.push-password");
inline const QString pushTokenCredential = QStringLiteral("velsor-busd.push-token");

// What the push output runs with: the settings made ready (the CA file read,
// the login turned into its header), and the bounds of its timing.
struct PushOptions
{
    QUrl url; // as configured; `precision=s` is added where it is missing
    QString site;
    QByteArray authorization;              // the Authorization header; empty: none
    QList<QSslCertificate> caCertificates; // empty: the system's
    int intervalMs = 60000;
    int maxLinesPerSecond = 100;

    // How often the push's thread looks at its clock: for the due time, the
    // request's timeout and the lag.
    int tickMs = 1000;
    // A central store that takes the connection but never answers.
    int requestTimeoutMs = 30000;
    // Back-off after a failure: the first wait, doubled up to the maximum,
    // each drawn between half and all of that (so that sites that lost the
    // same server do not come back in step).
    int firstBackoffMs = 5000;
    int maxBackoffMs = 300000;
    // After a refusal (a 4xx other than 429): the configuration is wrong,
    // and only a mended server takes the lines; asking more often helps
    // nobody.
    int refusedRetryMs = 300000;
    // The most lines in one request.
    int maxBatchLines = 1000;
    // The lag beyond which the page says so.
    qint64 laggingAfterSeconds = 600;
};

// The options of the settings; false, with a message naming the key, when
// the CA file cannot be read or holds no certificate.
bool makePushOptions(const PushSettings &settings, PushOptions *options, QString *error);

// Pushes the finished minutes of `source` to a central store over HTTP(S),
// in the line protocol (push/lineprotocol.h), on a thread of its own with its
// own event loop: the bus path and the other outputs never wait for it.
//
// A batch counts as delivered only when the server answers 2xx; then the
// source learns the last minute of it (setDeliveredUpTo), which it keeps
// across restarts. So what was not delivered goes later, oldest first, at
// most maxLinesPerSecond lines a second, and a stop or a restart in between
// loses nothing. No answer, 429 or 5xx: tried again after a back-off with
// jitter; another 4xx: reported once and tried again every refusedRetryMs.
// Delivery is at least once: a batch whose answer was lost is sent again, and
// the central store keeps one point per site and minute (InfluxDB) or drops
// the repeat with deduplication (VictoriaMetrics' -dedup.minScrapeInterval).
//
// `source` must outlive the output; it is called from the push's thread.
class PushOutput : public QObject
{
    Q_OBJECT

public:
    // `random` gives numbers in [0, 1) for the jitter; none: Qt's generator.
    PushOutput(MinuteSource &source, const PushOptions &options, const Clock &clock = systemClock(),
               std::function<double()> random = {}, QObject *parent = nullptr);
    // Ends the thread; a request under way is dropped, not delivered.
    ~PushOutput() override;

    void start();
    // The last status that reached this thread.
    PushStatus status() const { return current; }

signals:
    void statusChanged(const PushStatus &status);
    void event(const PushEvent &event);

private:
    class Worker;

    QThread thread;
    Worker *worker = nullptr;
    PushStatus current;
};

Q_DECLARE_METATYPE(PushStatus)
Q_DECLARE_METATYPE(PushEvent)

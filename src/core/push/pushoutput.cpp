#include "push/pushoutput.h"

#include "push/lineprotocol.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <algorithm>
#include <limits>
#include <optional>

namespace {

constexpr qint64 minuteSeconds = 60;
// A CA file is a few certificates, not a document.
constexpr qint64 largestCaFile = 1024 * 1024;
constexpr int longestDetail = 200;

// The first line of what a server said, fit for a log line: a hostile or
// broken server must not write lines of its own into the log.
QString firstLine(const QByteArray &answer)
{
    QString line = QString::fromUtf8(answer.left(4 * longestDetail));
    const int end = line.indexOf(QLatin1Char('\n'));
    if (end >= 0)
        line.truncate(end);
    QString clean;
    for (const QChar c : line) {
        if (c.category() != QChar::Other_Control)
            clean += c;
    }
    clean = clean.trimmed();
    if (clean.size() > longestDetail)
        clean = clean.left(longestDetail - 1) + QChar(0x2026);
    return clean;
}

enum class Outcome { Delivered, Refused, Failed };

Outcome outcomeOf(int httpStatus, bool answered)
{
    if (!answered)
        return Outcome::Failed;
    if (httpStatus >= 200 && httpStatus < 300)
        return Outcome::Delivered;
    // 408 and 429 say "not now", not "not so".
    if (httpStatus >= 400 && httpStatus < 500 && httpStatus != 408 && httpStatus != 429)
        return Outcome::Refused;
    return Outcome::Failed;
}

} // namespace

bool makePushOptions(const PushSettings &settings, PushOptions *options, QString *error)
{
    PushOptions o;
    o.url = QUrl(settings.url, QUrl::StrictMode);
    o.site = settings.effectiveSite();
    o.intervalMs = settings.intervalSeconds * 1000;
    o.maxLinesPerSecond = settings.maxLinesPerSecond;
    o.laggingAfterSeconds = std::max<qint64>(600, 3 * qint64(settings.intervalSeconds));
    if (!settings.token.isEmpty())
        o.authorization = "Token " + settings.token.toUtf8();
    else if (!settings.user.isEmpty())
        o.authorization =
            "Basic " + (settings.user.toUtf8() + ':' + settings.password.toUtf8()).toBase64();
    if (!settings.caFile.isEmpty()) {
        QFile file(settings.caFile);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("Push/CAFile = \"%1\" cannot be read: %2")
                         .arg(settings.caFile, file.errorString());
            return false;
        }
        o.caCertificates = QSslCertificate::fromData(file.read(largestCaFile), QSsl::Pem);
        if (o.caCertificates.isEmpty()) {
            *error = QStringLiteral("Push/CAFile = \"%1\" holds no PEM certificate")
                         .arg(settings.caFile);
            return false;
        }
    }
    *options = o;
    return true;
}

// Lives on the push's thread: every member is touched there only.
class PushOutput::Worker : public QObject
{
public:
    using StatusSink = std::function<void(const PushStatus &)>;
    using EventSink = std::function<void(const PushEvent &)>;

    Worker(MinuteSource &source, const PushOptions &options, const Clock &clock,
           std::function<double()> random, StatusSink statusSink, EventSink eventSink)
        : source(source)
        , options(options)
        , clock(clock)
        , random(std::move(random))
        , statusSink(std::move(statusSink))
        , eventSink(std::move(eventSink))
        , url(writeUrl(options.url))
        , batchLines(std::clamp(options.maxLinesPerSecond, 1, std::max(1, options.maxBatchLines)))
    {
    }

    ~Worker() override
    {
        // Dropped, not delivered: it goes again at the next start.
        if (reply) {
            reply->disconnect(this);
            reply->abort();
            delete reply;
        }
    }

    void begin()
    {
        network = new QNetworkAccessManager(this);
        ticker = new QTimer(this);
        ticker->setInterval(options.tickMs);
        connect(ticker, &QTimer::timeout, this, &Worker::tick);
        // While a backlog drains, the next batch is due a pace after the
        // last began, which falls between two ticks: waiting for the next
        // tick would halve the rate.
        wake = new QTimer(this);
        wake->setSingleShot(true);
        wake->setTimerType(Qt::PreciseTimer);
        connect(wake, &QTimer::timeout, this, &Worker::tick);
        delivered = source.deliveredUpTo();
        ticker->start();
        tick();
    }

private:
    void tick()
    {
        const qint64 now = clock.steadyMs();
        if (reply) {
            if (now - requestStartedMs >= options.requestTimeoutMs) {
                timedOut = true;
                // finished() follows within abort().
                reply->abort();
            }
        } else if (now >= nextAttemptMs) {
            attempt();
        }
        publishStatus();
    }

    void attempt()
    {
        reportLost();
        const qint64 after = delivered.value_or(std::numeric_limits<qint64>::min());
        const QVector<MinuteSummary> batch = source.minutesAfter(after, batchLines);
        const qint64 now = clock.steadyMs();
        if (batch.isEmpty()) {
            oldestPending.reset();
            nextAttemptMs = now + options.intervalMs;
            return;
        }
        oldestPending = batch.first().start;
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QStringLiteral("text/plain; charset=utf-8"));
        if (!options.authorization.isEmpty())
            request.setRawHeader("Authorization", options.authorization);
        // A redirect elsewhere must not take the login along.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::SameOriginRedirectPolicy);
        if (url.scheme() == QLatin1String("https")) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
            if (!options.caCertificates.isEmpty())
                tls.setCaCertificates(options.caCertificates);
            request.setSslConfiguration(tls);
        }
        requestLines = batch.size();
        requestLast = batch.last().start;
        requestStartedMs = now;
        timedOut = false;
        tlsError.clear();
        reply = network->post(request, minuteLines(batch, options.site));
        connect(reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError> &errors) {
            if (!errors.isEmpty() && tlsError.isEmpty())
                tlsError = errors.first().errorString();
        });
        connect(reply, &QNetworkReply::finished, this, &Worker::finished);
    }

    void finished()
    {
        QNetworkReply *done = reply;
        reply = nullptr;
        done->deleteLater();
        const qint64 now = clock.steadyMs();
        const QVariant statusAttribute = done->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const bool answered = !timedOut && statusAttribute.isValid();
        const int httpStatus = answered ? statusAttribute.toInt() : 0;
        const qint64 paceMs = qint64(requestLines) * 1000 / std::max(1, options.maxLinesPerSecond);

        PushEvent report;
        report.httpStatus = httpStatus;
        report.timedOut = timedOut;
        report.networkError = answered ? 0 : int(done->error());
        report.detail = answered ? firstLine(done->readAll()) : tlsError;

        switch (outcomeOf(httpStatus, answered)) {
        case Outcome::Delivered: {
            source.setDeliveredUpTo(requestLast);
            delivered = requestLast;
            status.linesDelivered += quint64(requestLines);
            status.up = true;
            failures = 0;
            if (failure != Outcome::Delivered) {
                report.kind = PushEvent::Kind::Resumed;
                report.fromStart = oldestPending.value_or(requestLast);
                eventSink(report);
            }
            failure = Outcome::Delivered;
            // A full batch says more are waiting: the next goes as soon as the
            // rate allows. Else the next minute finishes within the interval.
            const bool full = requestLines >= batchLines;
            nextAttemptMs = full ? requestStartedMs + paceMs
                                 : std::max(requestStartedMs + paceMs, now + options.intervalMs);
            if (full)
                oldestPending = requestLast + minuteSeconds;
            else
                oldestPending.reset();
            break;
        }
        case Outcome::Refused:
            status.linesRefused += quint64(requestLines);
            status.up = false;
            report.retryMs = options.refusedRetryMs;
            nextAttemptMs = now + report.retryMs;
            if (failure != Outcome::Refused) {
                report.kind = PushEvent::Kind::Refused;
                eventSink(report);
            }
            failure = Outcome::Refused;
            break;
        case Outcome::Failed: {
            status.linesFailed += quint64(requestLines);
            status.up = false;
            ++failures;
            qint64 wait = backoffMs();
            // A server that says when to come back is believed, within the
            // bound.
            if (answered && done->hasRawHeader("Retry-After")) {
                bool ok = false;
                const qint64 seconds = done->rawHeader("Retry-After").trimmed().toLongLong(&ok);
                if (ok && seconds > 0)
                    wait = std::min<qint64>(std::max(wait, seconds * 1000), options.maxBackoffMs);
            }
            report.retryMs = wait;
            nextAttemptMs = now + wait;
            if (failure != Outcome::Failed) {
                report.kind = PushEvent::Kind::Stopped;
                eventSink(report);
            }
            failure = Outcome::Failed;
            break;
        }
        }
        const qint64 untilDue = nextAttemptMs - now;
        if (untilDue < options.tickMs)
            wake->start(int(std::max<qint64>(0, untilDue)) + 1);
        publishStatus();
    }

    // The n-th wait in a row: the first doubled n - 1 times, up to the
    // maximum, and drawn between half and all of that.
    qint64 backoffMs() const
    {
        qint64 wait = options.firstBackoffMs;
        for (int i = 1; i < failures && wait < options.maxBackoffMs; ++i)
            wait *= 2;
        wait = std::min<qint64>(wait, options.maxBackoffMs);
        const double draw = random ? random() : QRandomGenerator::global()->generateDouble();
        return wait / 2 + qint64(double(wait - wait / 2) * std::clamp(draw, 0.0, 1.0));
    }

    // Minutes between the last delivered and the oldest the source still
    // keeps are gone for good: said once, with their span.
    void reportLost()
    {
        if (!delivered)
            return;
        const std::optional<qint64> oldest = source.oldestMinute();
        if (!oldest || *oldest <= *delivered + minuteSeconds || *oldest <= lostReportedUpTo)
            return;
        lostReportedUpTo = *oldest;
        PushEvent lost;
        lost.kind = PushEvent::Kind::Lost;
        lost.fromStart = *delivered + minuteSeconds;
        lost.toStart = *oldest;
        eventSink(lost);
    }

    void publishStatus()
    {
        const qint64 nowSeconds = clock.now().toSecsSinceEpoch();
        status.lagSeconds = oldestPending ? std::max<qint64>(0, nowSeconds - *oldestPending) : 0;
        status.lagging = status.lagSeconds > options.laggingAfterSeconds;
        if (status == published)
            return;
        published = status;
        statusSink(status);
    }

    MinuteSource &source;
    const PushOptions options;
    const Clock &clock;
    const std::function<double()> random;
    const StatusSink statusSink;
    const EventSink eventSink;
    const QUrl url;
    const int batchLines;

    QNetworkAccessManager *network = nullptr;
    QTimer *ticker = nullptr;
    QTimer *wake = nullptr;
    QNetworkReply *reply = nullptr;
    qint64 requestStartedMs = 0;
    int requestLines = 0;
    qint64 requestLast = 0;
    bool timedOut = false;
    QString tlsError;

    std::optional<qint64> delivered;
    std::optional<qint64> oldestPending;
    qint64 lostReportedUpTo = std::numeric_limits<qint64>::min();
    qint64 nextAttemptMs = std::numeric_limits<qint64>::min();
    int failures = 0;
    // The outcome of the last request; Delivered before the first, so that a
    // first failure is news.
    Outcome failure = Outcome::Delivered;
    PushStatus status;
    // Differs from status at first, so that the first look is published.
    PushStatus published{true};
};

PushOutput::PushOutput(MinuteSource &source, const PushOptions &options, const Clock &clock,
                       std::function<double()> random, QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<PushStatus>();
    qRegisterMetaType<PushEvent>();
    thread.setObjectName(QStringLiteral("push"));
    worker = new Worker(
        source, options, clock, std::move(random),
        [this](const PushStatus &status) {
            QMetaObject::invokeMethod(
                this,
                [this, status] {
                    current = status;
                    emit statusChanged(status);
                },
                Qt::QueuedConnection);
        },
        [this](const PushEvent &report) {
            QMetaObject::invokeMethod(
                this, [this, report] { emit event(report); }, Qt::QueuedConnection);
        });
    worker->moveToThread(&thread);
}

PushOutput::~PushOutput()
{
    if (thread.isRunning()) {
        Worker *ending = worker;
        QMetaObject::invokeMethod(
            ending, [ending] { delete ending; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    } else {
        delete worker;
    }
}

void PushOutput::start()
{
    if (thread.isRunning())
        return;
    thread.start();
    Worker *w = worker;
    QMetaObject::invokeMethod(
        w, [w] { w->begin(); }, Qt::QueuedConnection);
}

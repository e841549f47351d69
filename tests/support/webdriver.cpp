/*
 * Runs a headless Chromium by sending HTTP requests to a chromedriver process on this machine.
 * start() launches the driver, reads the port from its output and opens a session; it has to
 * succeed before the calls that act on a page, because their paths contain the session id.
 * Requests go through command(), which waits for the answer and unwraps its "value" member. A
 * failure comes back as Undefined with the reason in error, while Null is a valid answer. On
 * destruction the session is ended before the driver process.
 */
#include "support/webdriver.h"

#include "support/processsignal.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

namespace {

// Bounds, not delays: a browser starting on a busy machine takes its time.
constexpr int driverStartMs = 20000;
constexpr int commandMs = 60000;

} // namespace

WebDriver::WebDriver()
{
    // Never through a proxy the environment may name: the browser and the
    // service are both on this machine.
    network.setProxy(QNetworkProxy::NoProxy);
}

// The body runs while the members still exist, so the DELETE request can use network. The profile
// directory is declared first and therefore removed last, after the driver is gone.
WebDriver::~WebDriver()
{
    stop();
}

bool WebDriver::start(int width, int height)
{
    if (!profile.isValid()) {
        error = QStringLiteral("no directory for the browser's profile");
        return false;
    }
    // Port 0: the driver takes a free one and says which.
    driver.setProcessChannelMode(QProcess::MergedChannels);
    driver.start(QStringLiteral("chromedriver"), {QStringLiteral("--port=0")});
    if (!driver.waitForStarted(driverStartMs)) {
        error = QStringLiteral("chromedriver: ") + driver.errorString();
        return false;
    }
    const QRegularExpression started(QStringLiteral("started successfully on port (\\d+)"));
    QByteArray said;
    QRegularExpressionMatch match;
    (void)QTest::qWaitFor(
        [&] {
            // Output is collected across calls, as it may come in pieces. A driver that exits also
            // ends the wait, so its message is reported without using up the full time.
            said += driver.readAll();
            match = started.match(QString::fromLocal8Bit(said));
            return match.hasMatch() || driver.state() == QProcess::NotRunning;
        },
        driverStartMs);
    if (!match.hasMatch()) {
        error = QStringLiteral("chromedriver did not start: ") + QString::fromLocal8Bit(said);
        return false;
    }
    base = QStringLiteral("http://127.0.0.1:%1").arg(match.captured(1));

    // Scale factor 1 makes a CSS pixel one screenshot pixel. Chromium refuses to run as root
    // without --no-sandbox, and --disable-dev-shm-usage avoids /dev/shm, which is often small in
    // containers.
    const QJsonArray arguments{
        QStringLiteral("--headless=new"),
        QStringLiteral("--no-sandbox"),
        QStringLiteral("--disable-gpu"),
        QStringLiteral("--disable-dev-shm-usage"),
        QStringLiteral("--hide-scrollbars"),
        QStringLiteral("--no-first-run"),
        QStringLiteral("--no-default-browser-check"),
        QStringLiteral("--disable-extensions"),
        QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-component-update"),
        QStringLiteral("--force-device-scale-factor=1"),
        QStringLiteral("--lang=de-DE"),
        QStringLiteral("--window-size=%1,%2").arg(width).arg(height),
        QStringLiteral("--user-data-dir=") + profile.path(),
    };
    const QJsonObject chrome{
        {QStringLiteral("binary"), QStringLiteral("/usr/bin/chromium")},
        {QStringLiteral("args"), arguments},
    };
    // The logging preferences are what fills log(): the driver records no performance entries
    // unless the session asks for them.
    const QJsonObject wanted{
        {QStringLiteral("browserName"), QStringLiteral("chrome")},
        {QStringLiteral("goog:chromeOptions"), chrome},
        {QStringLiteral("goog:loggingPrefs"),
         QJsonObject{{QStringLiteral("browser"), QStringLiteral("ALL")},
                     {QStringLiteral("performance"), QStringLiteral("ALL")}}},
    };
    const QJsonValue answer =
        command("POST", QStringLiteral("/session"),
                QJsonObject{{QStringLiteral("capabilities"),
                             QJsonObject{{QStringLiteral("alwaysMatch"), wanted}}}});
    // A failed command gives Undefined, which turns into an empty object and so an empty id.
    // command() has then set error; the text below serves an answer that carries no id.
    session = answer.toObject().value(QStringLiteral("sessionId")).toString();
    if (session.isEmpty()) {
        if (error.isEmpty())
            error = QStringLiteral("no session");
        return false;
    }
    return true;
}

bool WebDriver::open(const QString &url)
{
    const QJsonValue answer = command("POST", QStringLiteral("/session/%1/url").arg(session),
                                      QJsonObject{{QStringLiteral("url"), url}});
    // WebDriver reports a successful navigation as null. A failure is Undefined, for which
    // isNull() is false.
    return answer.isNull();
}

bool WebDriver::setWindowSize(int width, int height)
{
    const QJsonValue answer =
        command("POST", QStringLiteral("/session/%1/window/rect").arg(session),
                QJsonObject{{QStringLiteral("width"), width}, {QStringLiteral("height"), height}});
    // Success brings the window's resulting rectangle as an object, so true means that the driver
    // answered, not that the window has exactly the requested size.
    return answer.isObject();
}

QJsonValue WebDriver::execute(const QString &script, const QJsonArray &arguments)
{
    // The script needs its own return statement: "return arguments[0] + 1" with the argument 2
    // gives 3, while a script without a return gives null.
    return command(
        "POST", QStringLiteral("/session/%1/execute/sync").arg(session),
        QJsonObject{{QStringLiteral("script"), script}, {QStringLiteral("args"), arguments}});
}

QJsonValue WebDriver::executeAsync(const QString &script, const QJsonArray &arguments)
{
    // The driver appends the callback after the given arguments, so with one argument it is
    // arguments[1]. The standard's default script timeout of 30 s is shorter than commandMs, so a
    // script that never calls back ends in an error answer.
    return command(
        "POST", QStringLiteral("/session/%1/execute/async").arg(session),
        QJsonObject{{QStringLiteral("script"), script}, {QStringLiteral("args"), arguments}});
}

QJsonArray WebDriver::log(const QString &type)
{
    return command("POST", QStringLiteral("/session/%1/se/log").arg(session),
                   QJsonObject{{QStringLiteral("type"), type}})
        .toArray();
}

QByteArray WebDriver::screenshot()
{
    const QJsonValue answer = command("GET", QStringLiteral("/session/%1/screenshot").arg(session));
    // After a failed command the string is empty, and so is the returned array.
    return QByteArray::fromBase64(answer.toString().toLatin1());
}

QJsonValue WebDriver::command(const QByteArray &method, const QString &path,
                              const QJsonObject &body)
{
    // base is set once the driver has named its port; before that there is nothing to send to.
    if (base.isEmpty())
        return QJsonValue::Undefined;
    QNetworkRequest request(QUrl(base + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QByteArray payload =
        method == "GET" || method == "DELETE" ? QByteArray() : QJsonDocument(body).toJson();
    QNetworkReply *reply = network.sendCustomRequest(request, method, payload);
    // Blocks the caller but keeps serving events, so a server living in the test's own thread can
    // answer the browser meanwhile.
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    timeout.start(commandMs);
    loop.exec();
    // Both the reply and the timer quit the loop; this tells which of them did.
    if (!reply->isFinished()) {
        reply->abort();
        reply->deleteLater();
        error = QStringLiteral("%1 %2: no answer").arg(QString::fromLatin1(method), path);
        return QJsonValue::Undefined;
    }
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    const QJsonValue value = answer.value(QStringLiteral("value"));
    // A connection that failed has no status attribute, so status is 0 and ends up here too. error
    // is set on failures and not cleared by a later success, so judge a call by its result first.
    if (status != 200) {
        const QJsonObject fault = value.toObject();
        error = QStringLiteral("%1 %2: %3 %4")
                    .arg(QString::fromLatin1(method), path,
                         fault.value(QStringLiteral("error")).toString(),
                         fault.value(QStringLiteral("message")).toString());
        return QJsonValue::Undefined;
    }
    return value;
}

void WebDriver::stop()
{
    if (!session.isEmpty()) {
        // Closes the browser; the driver waits for it to go.
        (void)command("DELETE", QStringLiteral("/session/%1").arg(session));
        session.clear();
    }
    // The driver gets five seconds to end by itself and five more after being killed. With the
    // session cleared and the process gone, a second call does nothing.
    if (driver.state() != QProcess::NotRunning) {
        terminateProcess(driver);
        if (!driver.waitForFinished(5000)) {
            killProcess(driver);
            driver.waitForFinished(5000);
        }
    }
}

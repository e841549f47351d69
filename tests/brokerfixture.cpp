/*
 * Runs a mosquitto process for a test and gives it a libmosquitto client to talk to. start() makes
 * the certificates and the password file once; launch() then writes the configuration, starts the
 * process and reads its log until the listener is reported open. A broker that has come up keeps
 * its port, so stop() and start() bring it back where its clients expect it. The client's
 * callbacks run on the library's thread and leave their results in fields under one mutex;
 * connectTo() and subscribe() sleep on the condition variable until the matching answer is there.
 */
#include "brokerfixture.h"

#include "support/certificates.h"
#include "support/processsignal.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <chrono>
#include <csignal>
#include <mosquitto.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Below Linux's range for outgoing connections, so that a client socket of
// another test does not take the port between two starts.
constexpr int lowestPort = 20000;
constexpr int highestPort = 32767;
constexpr int portAttempts = 30;
constexpr int startWaitMs = 10000;

bool run(const QString &program, const QStringList &arguments, const QString &directory,
         QString *error)
{
    return support::runTool(program, arguments, directory, error);
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size() &&
           file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

void initLibrary()
{
    // The library wants its global setup before any other call, and that setup is not thread-safe,
    // so the first client does it once for the process.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

Broker::Broker()
    : Broker(Options())
{
}

Broker::Broker(const Options &options)
    : options(options)
{
    process.setStandardOutputFile(QProcess::nullDevice());
}

Broker::~Broker()
{
    stop();
}

QString Broker::caFile() const
{
    return directory.filePath(QStringLiteral("ca.crt"));
}

QString Broker::otherCaFile() const
{
    return directory.filePath(QStringLiteral("other-ca.crt"));
}

qint64 Broker::pid() const
{
    return process.processId();
}

bool Broker::isRunning() const
{
    return process.state() != QProcess::NotRunning;
}

QString Broker::log() const
{
    QFile file(directory.filePath(QStringLiteral("broker.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool Broker::makeCertificates()
{
    return support::makeTestCertificates(directory.path(), &error);
}

bool Broker::prepare()
{
    // Set only after the steps below succeeded: a failed preparation is tried again, while a
    // restart keeps the certificates and the password that clients already use.
    if (prepared)
        return true;
    if (!directory.isValid()) {
        error = QStringLiteral("no temporary directory");
        return false;
    }
    if (options.tls && !makeCertificates())
        return false;
    if (!options.user.isEmpty()) {
        // The tool runs inside the directory, so the bare name "passwd" is the file that launch()
        // names by its full path.
        if (!run(QStringLiteral("mosquitto_passwd"),
                 {QStringLiteral("-c"), QStringLiteral("-b"), QStringLiteral("passwd"),
                  options.user, options.password},
                 directory.path(), &error))
            return false;
    }
    prepared = true;
    return true;
}

bool Broker::launch()
{
    QByteArray config;
    // Started as root, the broker would otherwise become "mosquitto" and lose
    // sight of this directory; as any other user this line does nothing.
    if (const passwd *user = getpwuid(geteuid()))
        config += "user " + QByteArray(user->pw_name) + '\n';
    config += "listener " + QByteArray::number(listenPort) + " 127.0.0.1\n";
    if (options.tls) {
        config += "cafile " + QFile::encodeName(caFile()) + '\n';
        config += "certfile " + QFile::encodeName(directory.filePath("server.crt")) + '\n';
        config += "keyfile " + QFile::encodeName(directory.filePath("server.key")) + '\n';
    }
    if (options.user.isEmpty()) {
        config += "allow_anonymous true\n";
    } else {
        config += "allow_anonymous false\n";
        config += "password_file " + QFile::encodeName(directory.filePath("passwd")) + '\n';
    }
    if (!options.clientIdPrefix.isEmpty())
        config += "clientid_prefixes " + options.clientIdPrefix.toUtf8() + '\n';
    // Retained messages and sessions live in memory only, so a restarted broker begins without
    // them.
    config += "persistence false\n";
    // The broker buffers a log file of its own, but not its stderr.
    config += "log_dest stderr\n";
    // The "running" line that start() waits for is information.
    config += options.logAll ? "log_type all\n"
                             : "log_type error\nlog_type warning\nlog_type information\n";
    const QString configPath = directory.filePath(QStringLiteral("mosquitto.conf"));
    if (!writeFile(configPath, config)) {
        error = QStringLiteral("cannot write ") + configPath;
        return false;
    }

    // Debian puts the broker in /usr/sbin, which an ordinary user's PATH may lack, hence the
    // second search. If both fail, the empty name makes waitForStarted() fail below.
    QString program = QStandardPaths::findExecutable(QStringLiteral("mosquitto"));
    if (program.isEmpty())
        program = QStandardPaths::findExecutable(QStringLiteral("mosquitto"),
                                                 {QStringLiteral("/usr/sbin")});
    // QProcess truncates this file at each start, so the searches for "running" and "Address
    // already in use" see this launch alone and not an earlier one.
    process.setStandardErrorFile(directory.filePath(QStringLiteral("broker.log")));
    process.start(program, {QStringLiteral("-c"), configPath});
    if (!process.waitForStarted(startWaitMs)) {
        error = QStringLiteral("mosquitto did not start: ") + process.errorString();
        return false;
    }
    // The broker logs "running" once its listener is open, or gives up.
    const QDeadlineTimer deadline(startWaitMs);
    while (!deadline.hasExpired()) {
        if (log().contains(QLatin1String(" running")))
            return true;
        // Serves as the pause between two looks at the log, and ends the wait early when the
        // broker has given up.
        if (process.waitForFinished(10))
            break;
    }
    // Alive but not reported open in time: it has to be gone before the next attempt, because
    // start() takes a live process for success.
    if (process.state() != QProcess::NotRunning) {
        killProcess(process);
        process.waitForFinished(2000);
    }
    error = QStringLiteral("mosquitto on port %1 did not come up: %2").arg(listenPort).arg(log());
    return false;
}

bool Broker::start()
{
    if (isRunning())
        return true;
    if (!prepare())
        return false;
    paused = false;
    if (listenPort != 0)
        return launch();
    for (int attempt = 0; attempt < portAttempts; ++attempt) {
        listenPort = quint16(QRandomGenerator::global()->bounded(lowestPort, highestPort + 1));
        if (launch())
            return true;
        // Another port helps only when this one was taken; a bad configuration or a missing
        // program would fail the same way thirty times.
        if (!log().contains(QLatin1String("Address already in use")))
            break;
    }
    // Back to "not picked", so that the next start() searches again instead of insisting on the
    // last port tried.
    listenPort = 0;
    return false;
}

void Broker::stop()
{
    if (!isRunning())
        return;
    // A stopped process holds SIGTERM until it runs again.
    resume();
    terminateProcess(process);
    if (!process.waitForFinished(5000)) {
        killProcess(process);
        process.waitForFinished(5000);
    }
}

void Broker::pause()
{
    if (isRunning() && !paused) {
        signalProcess(process, SIGSTOP);
        paused = true;
    }
}

void Broker::resume()
{
    if (isRunning() && paused) {
        signalProcess(process, SIGCONT);
        paused = false;
    }
}

MqttClient::MqttClient(const QString &clientId)
{
    initLibrary();
    // The true asks for a clean session, so the broker keeps nothing from an earlier client of the
    // same id. The callbacks get `this` back as `self`.
    handle = mosquitto_new(clientId.toUtf8().constData(), true, this);
    if (!handle)
        return;
    mosquitto_connect_callback_set(handle, &MqttClient::onConnect);
    mosquitto_subscribe_callback_set(handle, &MqttClient::onSubscribe);
    mosquitto_message_callback_set(handle, &MqttClient::onMessage);
}

MqttClient::~MqttClient()
{
    if (!handle)
        return;
    // Without force, mosquitto_loop_stop() waits for the thread to end, which needs the disconnect
    // first. After it no callback can touch the members being destroyed.
    if (looping) {
        mosquitto_disconnect(handle);
        mosquitto_loop_stop(handle, false);
    }
    mosquitto_destroy(handle);
}

bool MqttClient::connectTo(quint16 port)
{
    if (!handle || mosquitto_connect(handle, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(handle) != MOSQ_ERR_SUCCESS)
        return false;
    // Set before the wait, so that the destructor ends the thread even when no answer comes.
    looping = true;
    std::unique_lock<std::mutex> lock(mutex);
    // connack is -1 until onConnect() stores the broker's code: 0 ends the wait with true, a
    // refusal such as 5 ends it with false.
    return changed.wait_for(lock, std::chrono::seconds(10), [this] { return connack >= 0; }) &&
           connack == 0;
}

bool MqttClient::subscribe(const QByteArray &filter)
{
    int mid = 0;
    if (!handle || mosquitto_subscribe(handle, &mid, filter.constData(), 1) != MOSQ_ERR_SUCCESS)
        return false;
    // The acknowledgement may arrive before the lock is taken; its id stays in the list, so the
    // first check of the condition finds it.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return acknowledged.contains(mid); });
}

bool MqttClient::publish(const QByteArray &topic, const QByteArray &payload, bool retain)
{
    return handle && mosquitto_publish(handle, nullptr, topic.constData(), payload.size(),
                                       payload.constData(), 1, retain) == MOSQ_ERR_SUCCESS;
}

QVector<ReceivedMessage> MqttClient::messages() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

QVector<ReceivedMessage> MqttClient::messagesOn(const QByteArray &topic) const
{
    QVector<ReceivedMessage> on;
    for (const ReceivedMessage &message : messages()) {
        if (message.topic == topic)
            on.append(message);
    }
    return on;
}

int MqttClient::count() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
}

void MqttClient::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    received.clear();
}

void MqttClient::onConnect(mosquitto *, void *self, int code)
{
    auto *client = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> lock(client->mutex);
    client->connack = code;
    client->changed.notify_all();
}

void MqttClient::onSubscribe(mosquitto *, void *self, int mid, int, const int *)
{
    auto *client = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> lock(client->mutex);
    client->acknowledged.append(mid);
    client->changed.notify_all();
}

void MqttClient::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    // Taken before the lock, so that waiting for a reader does not count as delivery time.
    const auto arrived = std::chrono::steady_clock::now();
    auto *client = static_cast<MqttClient *>(self);
    std::lock_guard<std::mutex> lock(client->mutex);
    // The library frees the message after the callback, so topic and payload are copied. The
    // payload goes by its length, as it may hold zero bytes.
    client->received.append(
        {QByteArray(message->topic),
         QByteArray(static_cast<const char *>(message->payload), message->payloadlen),
         message->retain, arrived});
}

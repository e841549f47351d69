#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QVector>
#include <chrono>
#include <condition_variable>
#include <mutex>

struct mosquitto;
struct mosquitto_message;

// Debian's mosquitto broker on 127.0.0.1, run for one test with a
// configuration written into a directory of its own. The port is picked at
// random and picked again when another program holds it: the broker must be
// told its port before it binds, so there is no asking the system for one.
class Broker
{
public:
    struct Options
    {
        // With a user, only that user may connect, and only with this
        // password.
        QString user;
        QString password;
        // The listener speaks TLS with a certificate for 127.0.0.1 signed by
        // caFile().
        bool tls = false;
        // Only client ids that start with this are let in.
        QString clientIdPrefix;
        // Every packet in the log; off for long runs.
        bool logAll = true;
    };

    Broker();
    explicit Broker(const Options &options);
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // The first start picks the port; a restart takes the same one.
    bool start();
    // Ends the broker and waits for it; SIGKILL if SIGTERM is not enough.
    void stop();
    // SIGSTOP and SIGCONT: a broker that keeps its connections but reads
    // nothing.
    void pause();
    void resume();

    bool isRunning() const;
    quint16 port() const { return listenPort; }
    qint64 pid() const;
    QString log() const;
    QString errorString() const { return error; }

    QString caFile() const;
    // A CA that did not sign the broker's certificate.
    QString otherCaFile() const;

private:
    bool prepare();
    bool makeCertificates();
    bool launch();

    Options options;
    QTemporaryDir directory;
    QProcess process;
    quint16 listenPort = 0;
    bool prepared = false;
    bool paused = false;
    QString error;
};

struct ReceivedMessage
{
    QByteArray topic;
    QByteArray payload;
    bool retain = false;
    std::chrono::steady_clock::time_point arrived;
};

// The other side of the broker for tests: subscribes, collects what arrives
// on libmosquitto's own thread, and publishes.
class MqttClient
{
public:
    explicit MqttClient(const QString &clientId);
    ~MqttClient();
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // Connects and waits for the broker's answer (bounded).
    bool connectTo(quint16 port);
    // Subscribes and waits for the broker's acknowledgement. Retained
    // messages follow it; to know that they are all in, subscribe to a topic
    // with a known retained message last and wait for that one.
    bool subscribe(const QByteArray &filter);
    bool publish(const QByteArray &topic, const QByteArray &payload, bool retain);

    QVector<ReceivedMessage> messages() const;
    QVector<ReceivedMessage> messagesOn(const QByteArray &topic) const;
    int count() const;
    void clear();

private:
    static void onConnect(mosquitto *, void *self, int code);
    static void onSubscribe(mosquitto *, void *self, int mid, int, const int *);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);

    mosquitto *handle = nullptr;
    mutable std::mutex mutex;
    std::condition_variable changed;
    int connack = -1;
    QVector<int> acknowledged;
    QVector<ReceivedMessage> received;
    bool looping = false;
};

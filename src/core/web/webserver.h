#pragma once

#include "store/historysource.h"
#include "web/livestate.h"
#include "web/recordingarchive.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

// The name under which the unit hands the web password to the service.
inline const QString webPasswordCredential = QStringLiteral("velsor-busd.web-password");

struct WebServerOptions
{
    QString address = QStringLiteral("127.0.0.1");
    quint16 port = 8080; // 0: the system's choice
    int maxClients = 16;
    // Seconds a connection may stay without any byte going either way. Short,
    // so that a client that trickles its request in holds no thread for long;
    // an event stream gets streamTimeoutSeconds, as it writes at least every
    // commentIntervalMs.
    int connectionTimeoutSeconds = 4;
    int streamTimeoutSeconds = 60;
    int commentIntervalMs = 15000;
    // A stream client whose events are this far behind is dropped.
    int maxBehindBytes = 64 * 1024;
    QString user; // empty: no login
    QString password;
    QByteArray certPem; // HTTPS when both are set
    QByteArray keyPem;
    QString recordingDirectory; // empty: no history, yields or files
    QString baseName = QStringLiteral("velsor");
    // Read the newest day files in the background once listening.
    bool readAhead = true;
    // Where history and yields come from, when not from the day files
    // themselves; it outlives the server.
    HistorySource *history = nullptr;
};

// The service's web page, its JSON API and its metrics, on libmicrohttpd's
// threads (one per connection, at most maxClients). It never calls into the
// monitor: it answers from the last snapshot handed to publish() and from
// the recording folder.
class WebServer
{
public:
    WebServer();
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Returns false and says why in `error` when it cannot listen.
    bool start(const WebServerOptions &options, QString *error);
    void stop();
    bool isListening() const { return daemon != nullptr; }
    quint16 port() const { return boundPort; }
    bool isHttps() const;

    // From any thread; the event streams get it at once.
    void publish(std::shared_ptr<const LiveSnapshot> snapshot);

    int streamClients() const;
    quint64 streamsDropped() const { return dropped; }
    RecordingArchive *archive() { return recordings.get(); }

    // For libmicrohttpd's callbacks.
    struct Stream;
    int answer(MHD_Connection *connection, const QByteArray &path, const QByteArray &method);
    static ssize_t readStream(void *cls, uint64_t position, char *buffer, size_t max);
    static void freeStream(void *cls);

private:
    struct Asset
    {
        QByteArray body;
        QByteArray gzipped; // empty: always sent as it is
        const char *type;
    };

    bool authorised(MHD_Connection *connection) const;
    int serveStream(MHD_Connection *connection);
    int serveFile(MHD_Connection *connection, const QByteArray &name);
    int serveFileList(MHD_Connection *connection);
    int serveHistory(MHD_Connection *connection);
    std::shared_ptr<const LiveSnapshot> snapshot() const;

    WebServerOptions config;
    MHD_Daemon *daemon = nullptr;
    quint16 boundPort = 0;
    QHash<QByteArray, Asset> assets;
    std::unique_ptr<RecordingArchive> recordings;
    QByteArray userHash;
    QByteArray passwordHash;

    mutable std::mutex snapshotLock;
    std::shared_ptr<const LiveSnapshot> latest;

    mutable std::mutex streamLock;
    std::condition_variable streamWake;
    std::vector<Stream *> streams;
    bool stopping = false;
    std::atomic<quint64> dropped{0};
};

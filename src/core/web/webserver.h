#pragma once

#include "base/clock.h"
#include "store/historysource.h"
#include "web/livestate.h"
#include "web/loginthrottle.h"
#include "web/recordingarchive.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>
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
    // From a connection's start to the end of its request header (the TLS
    // handshake included), and from one answer to the next request's header:
    // a client that trickles a byte now and then is cut here, however
    // often it sends.
    int headerDeadlineMs = 10000;
    // A stream client whose events are this far behind is dropped.
    int maxBehindBytes = 64 * 1024;
    // So is one whose socket has held unacknowledged bytes this long: its
    // receive buffer is full, it reads nothing. Without it such a client
    // held its place until our send buffer and then maxBehindBytes filled,
    // at two events a second the better part of an hour.
    int streamStallMs = 30000;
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
    // The failed logins' delays count on it; null: the system's clock.
    const Clock *clock = nullptr;
    // Called on the server's own thread when a client's failed logins have
    // stopped for a while.
    std::function<void(const LoginBurst &)> loginBurstEnded;
};

// Why a web address can never be listened on (a link-local address without
// its interface, a multicast address); empty when it may. An address that is
// not up yet is no such reason: it may come.
QString webAddressProblem(const QString &address);

// The most connections from one address at once: a browser opens six, and
// its event stream one more. Loopback clients are not counted: a reverse
// proxy or Prometheus on the same machine speaks for many.
int connectionsPerAddress(int maxClients);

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
    // Connections the library holds now, whether their request came or not.
    int connections() const;
    quint64 headersCut() const { return cutHeaders; }

    // From any thread; the event streams get it at once.
    void publish(std::shared_ptr<const LiveSnapshot> snapshot);

    int streamClients() const;
    quint64 streamsDropped() const { return dropped; }
    RecordingArchive *archive() { return recordings.get(); }

    // For libmicrohttpd's callbacks.
    struct Stream;
    struct Connection;
    void connectionStarted(MHD_Connection *connection, void **context);
    void connectionClosed(void *context);
    void requestStarted(MHD_Connection *connection);
    void requestCompleted(MHD_Connection *connection);
    bool mayConnect(const struct sockaddr *address) const;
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

    enum class Login { Right, Wrong, Missing, Delayed };
    Login login(MHD_Connection *connection, qint64 *waitMs);
    // Changes what the library's connection holds, under the lock.
    void changeHeld(MHD_Connection *connection, const std::function<void(Connection &)> &change);
    void watch();
    void acceptClient();
    void wake();
    void closeListener();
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
    std::unique_ptr<LoginThrottle> throttle;

    // What each connection holds, for the header deadline and the count per
    // address; the watcher thread looks at them.
    mutable std::mutex connectionLock;
    std::vector<Connection *> open;
    QHash<QByteArray, int> perAddress;
    // Sockets handed to the library that it has not started yet.
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> admitted;
    bool watching = false;
    std::thread watcher;
    int listenFd = -1;
    int wakeFd = -1; // wakes the watcher when a place comes free or at stop
    std::atomic<quint64> cutHeaders{0};

    mutable std::mutex snapshotLock;
    std::shared_ptr<const LiveSnapshot> latest;

    mutable std::mutex streamLock;
    std::condition_variable streamWake;
    std::vector<Stream *> streams;
    bool stopping = false;
    std::atomic<quint64> dropped{0};
};

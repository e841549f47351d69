#include "web/webserver.h"

#include "base/regularfile.h"
#include "record/gzipsource.h"
#include "state/readingjson.h"
#include "web/compression.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <microhttpd.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Outside any namespace, as Qt wants: the resources of a static library are
// not registered by themselves.
static void initPageResources()
{
    Q_INIT_RESOURCE(page);
}

namespace {

using Result = int;

// Goes out in the Allow header of a 405 and has to match the test at the top of answer().
const char *const allowedMethods = "GET, HEAD";
// The browser loads only from this server and runs no inline script or style, so the page has to
// keep both in files under /assets/.
const char *const securityPolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self'; style-src 'self'";
const char *const jsonType = "application/json; charset=utf-8";

// What libmicrohttpd says while a start fails; it is quiet otherwise.
thread_local QString startMessage;
// One flag per thread: only the thread inside start() has it set, so messages from connection
// threads are dropped and never touch the text start() reads.
thread_local bool collectingStartMessage = false;

void logFromLibrary(void *, const char *format, va_list arguments)
{
    if (!collectingStartMessage)
        return;
    // A longer message is cut to 511 characters and still ends in a NUL. Each message replaces the
    // one before, so start() reports the last one.
    char text[512];
    vsnprintf(text, sizeof text, format, arguments);
    startMessage = QString::fromLocal8Bit(text).trimmed();
}

void addCommonHeaders(MHD_Response *response)
{
    MHD_add_response_header(response, "Content-Security-Policy", securityPolicy);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
}

// A short text answer with the common headers, for the caller to queue.
MHD_Response *textResponse(const QByteArray &text)
{
    const QByteArray body = text + '\n';
    MHD_Response *response = MHD_create_response_from_buffer(
        size_t(body.size()), const_cast<char *>(body.constData()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return nullptr;
    addCommonHeaders(response);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return response;
}

// A peer as the limits count it: an IPv4 address (also as an IPv6 client of
// a dual-stack socket sees it), or the /64 network of an IPv6 address, as
// one machine holds a whole /64 and may take any address of it.
QByteArray clientKey(const sockaddr *address)
{
    if (!address)
        return {};
    if (address->sa_family == AF_INET) {
        const auto *in4 = reinterpret_cast<const sockaddr_in *>(address);
        return QByteArray(reinterpret_cast<const char *>(&in4->sin_addr), 4);
    }
    if (address->sa_family == AF_INET6) {
        const auto *bytes = reinterpret_cast<const char *>(
            &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr))
            return QByteArray(bytes + 12, 4);
        return QByteArray(bytes, 8) + QByteArray(8, '\0');
    }
    return {};
}

bool isLoopbackClient(const sockaddr *address)
{
    if (!address)
        return false;
    const QHostAddress host(address);
    bool mapped = false;
    const quint32 v4 = host.toIPv4Address(&mapped);
    return host.isLoopback() || (mapped && (v4 >> 24) == 127);
}

QString shownClient(const sockaddr *address)
{
    if (!address)
        return QStringLiteral("an unknown client");
    return QHostAddress(address).toString();
}

const sockaddr *clientAddress(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info ? info->client_addr : nullptr;
}

// How an answer may go out: as it is always, or gzipped for a client that
// takes it.
enum class Packing { Never, IfAccepted };

// A request may split the list over several headers; they count as one.
MHD_Result collectAcceptEncoding(void *cls, MHD_ValueKind, const char *key, const char *value)
{
    // Header names compare without regard to case. Two headers "br" and "gzip" are joined as
    // "br,gzip", which reads like a single list.
    if (key && value && qstricmp(key, MHD_HTTP_HEADER_ACCEPT_ENCODING) == 0) {
        auto *all = static_cast<QByteArray *>(cls);
        if (!all->isEmpty())
            *all += ',';
        *all += value;
    }
    // MHD_YES asks for the next header; anything else would end the walk early.
    return MHD_YES;
}

bool clientAcceptsGzip(MHD_Connection *connection)
{
    QByteArray all;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectAcceptEncoding, &all);
    return acceptsGzip(all);
}

// `packed`, when given, is the body gzipped beforehand (empty: not worth it).
Result send(MHD_Connection *connection, unsigned int status, const QByteArray &body,
            const char *type, const char *cache = "no-store", Packing packing = Packing::Never,
            const QByteArray *packed = nullptr)
{
    QByteArray gzipped;
    // The cheap tests come first, so the request headers are walked only for a body that may be
    // packed and is large enough.
    if (packing == Packing::IfAccepted && body.size() >= compressFromBytes &&
        clientAcceptsGzip(connection)) {
        // An empty `packed` leaves `gzipped` empty, and that is what the lines below read as "send
        // it plain".
        gzipped = packed ? *packed : gzipCompressed(body);
        // A packed body that saves nothing is dropped: 900 bytes that come out as 910 go out as
        // the 900.
        if (gzipped.size() >= body.size())
            gzipped.clear();
    }
    const QByteArray &sent = gzipped.isEmpty() ? body : gzipped;
    // The library has to copy the bytes, because `gzipped` and often `body` are gone when this
    // function returns, while the answer may still be on its way.
    MHD_Response *response = MHD_create_response_from_buffer(
        size_t(sent.size()), const_cast<char *>(sent.constData()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    addCommonHeaders(response);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, cache);
    // Also on a plain answer: a cache between must not hand a gzipped copy to
    // a client that did not ask for one, nor the other way round.
    if (packing == Packing::IfAccepted)
        MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    if (!gzipped.isEmpty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allowedMethods);
    const Result result = MHD_queue_response(connection, status, response);
    // Gives back only this function's reference; the queued answer holds its own until it is sent.
    MHD_destroy_response(response);
    return result;
}

// The JSON answers of the API, gzipped when the client takes it.
Result sendJson(MHD_Connection *connection, unsigned int status, const QByteArray &body)
{
    return send(connection, status, body, jsonType, "no-store", Packing::IfAccepted);
}

// For short notices: never packed, never stored by a cache, and ended with a line break for
// clients in a terminal.
Result sendText(MHD_Connection *connection, unsigned int status, const char *text)
{
    return send(connection, status, QByteArray(text) + '\n', "text/plain; charset=utf-8");
}

// The result has 32 bytes whatever the input, so two digests never differ in length and the
// input's length does not show.
QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// Digests of equal length compared in full, so that the time taken tells
// nothing about how much of a guess was right.
bool sameDigest(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // Collects each differing bit and is zero only if all bytes agree: 0x41 against 0x43 leaves
    // 0x02, which no later byte can take away again.
    unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Escapes the double quote as well as <, > and &, so the result may stand in a quoted attribute as
// well as in text.
QByteArray htmlEscaped(const QString &text)
{
    return text.toHtmlEscaped().toUtf8();
}

// A plain search in the header's text, without weighing preferences. A request without an Accept
// header gets the HTML page.
bool acceptsJson(MHD_Connection *connection)
{
    const char *accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Accept");
    return accept && std::strstr(accept, "application/json");
}

MHD_Result handle(void *cls, MHD_Connection *connection, const char *url, const char *method,
                  const char *, const char *, size_t *uploadSize, void **context)
{
    auto *server = static_cast<WebServer *>(cls);
    // A body is never wanted; its bytes are taken and dropped, and the answer
    // goes on the first call.
    if (*context) {
        *uploadSize = 0;
        return MHD_YES;
    }
    static int marker;
    *context = &marker;
    server->requestStarted(connection);
    return MHD_Result(server->answer(connection, QByteArray(url), QByteArray(method)));
}

void notifyConnection(void *cls, MHD_Connection *connection, void **socketContext,
                      MHD_ConnectionNotificationCode code)
{
    auto *server = static_cast<WebServer *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        server->connectionStarted(connection, socketContext);
    else
        server->connectionClosed(*socketContext);
}

void notifyCompleted(void *cls, MHD_Connection *connection, void **, MHD_RequestTerminationCode)
{
    static_cast<WebServer *>(cls)->requestCompleted(connection);
}

// The 16 bytes of an IPv6 address given as IPv4 (::ffff:a.b.c.d): such an
// address is listened on as the IPv4 address it stands for.
bool isV4Mapped(const QHostAddress &address)
{
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 0; i < 10; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

} // namespace

QString webAddressProblem(const QString &text)
{
    const QHostAddress address(text);
    if (address.isNull())
        return QStringLiteral("is not an IPv4 or IPv6 address");
    if (address.isMulticast())
        return QStringLiteral("is a multicast address, which cannot be listened on");
    if (address.protocol() == QAbstractSocket::IPv6Protocol && address.isLinkLocal() &&
        address.scopeId().isEmpty())
        return QStringLiteral("is a link-local address without its network interface; write it "
                              "with the interface, as %1%eth0")
            .arg(address.toString());
    return {};
}

int connectionsPerAddress(int maxClients)
{
    return std::min(maxClients, std::max(8, maxClients / 2));
}

// One open event stream. serveStream() creates it, the library hands it to readStream() as `cls`,
// and freeStream() deletes it. Once it is in `streams`, `pending` and `cut` may be touched only
// under `streamLock`; the other fields belong to the connection's thread.
struct WebServer::Stream
{
    WebServer *server = nullptr;
    // Whole events are appended at the end and bytes are taken from the front, so it may begin in
    // the middle of an event.
    QByteArray pending;
    // Set by publish() and never taken back: a client that lost events has to connect anew.
    bool cut = false;
    // Stays -1 if the library names no descriptor; readStream() then leaves out its look at the
    // socket.
    int socket = -1;
    // On the steady clock, so that setting the host's time neither delays a comment nor brings on
    // a burst of them.
    std::chrono::steady_clock::time_point nextComment;
};

struct WebServer::Connection
{
    int socket = -1;
    QByteArray client; // empty: not counted per address
    // When the request header must be in; max(): a request is being answered.
    std::chrono::steady_clock::time_point deadline;
    bool cut = false;
    bool stream = false;
    // For a stream: the last time the kernel held nothing unacknowledged for
    // the client.
    std::chrono::steady_clock::time_point lastDrained;
};

WebServer::WebServer()
{
    initPageResources();
}

// The connection threads use the members without owning them, so they must have ended before the
// members go.
WebServer::~WebServer()
{
    stop();
}

bool WebServer::start(const WebServerOptions &options, QString *error)
{
    stop();
    config = options;
    const QHostAddress address(options.address);
    if (const QString problem = webAddressProblem(options.address); !problem.isEmpty()) {
        *error = QStringLiteral("%1 %2").arg(options.address, problem);
        return false;
    }
    // Anyone would get in with an empty password.
    if (!options.user.isEmpty() && options.password.isEmpty()) {
        *error = QStringLiteral("a login without a password");
        return false;
    }
    const bool https = !options.certPem.isEmpty() && !options.keyPem.isEmpty();
    if (https && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
        *error = QStringLiteral("libmicrohttpd was built without TLS");
        return false;
    }

    assets.clear();
    const struct
    {
        const char *path;
        const char *resource;
        const char *type;
    } files[] = {
        {"/", ":/web/index.html", "text/html; charset=utf-8"},
        {"/assets/app.js", ":/web/app.js", "text/javascript; charset=utf-8"},
        {"/assets/style.css", ":/web/style.css", "text/css; charset=utf-8"},
        {"/assets/uplot.js", ":/web/uplot.js", "text/javascript; charset=utf-8"},
        {"/assets/uplot.css", ":/web/uplot.css", "text/css; charset=utf-8"},
        {"/assets/icon.svg", ":/web/icon.svg", "image/svg+xml"},
    };
    for (const auto &file : files) {
        QFile resource(QLatin1String(file.resource));
        if (!resource.open(QIODevice::ReadOnly))
            continue;
        // Packed once, here, before any connection thread can look: every
        // load of the page after that only copies bytes.
        Asset asset{resource.readAll(), {}, file.type};
        if (asset.body.size() >= compressFromBytes)
            asset.gzipped = gzipCompressed(asset.body, gzipSmallest);
        assets.insert(file.path, asset);
    }
    recordings.reset();
    if (!options.recordingDirectory.isEmpty())
        recordings =
            std::make_unique<RecordingArchive>(options.recordingDirectory, options.baseName);
    userHash = options.user.isEmpty() ? QByteArray() : sha256(options.user.toUtf8());
    passwordHash = sha256(options.password.toUtf8());
    throttle = std::make_unique<LoginThrottle>(options.clock ? *options.clock : systemClock());
    {
        std::lock_guard<std::mutex> guard(streamLock);
        stopping = false;
    }

    sockaddr_storage socketAddress{};
    socklen_t addressLength = sizeof(sockaddr_in);
    bool dualStack = false;
    if (address.protocol() == QAbstractSocket::IPv6Protocol && !isV4Mapped(address)) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&socketAddress);
        addressLength = sizeof(sockaddr_in6);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(options.port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        const QString scope = address.scopeId();
        if (!scope.isEmpty()) {
            bool numeric = false;
            unsigned int index = scope.toUInt(&numeric);
            if (!numeric)
                index = if_nametoindex(scope.toLocal8Bit().constData());
            if (index == 0) {
                *error = QStringLiteral("there is no network interface %1").arg(scope);
                return false;
            }
            in6->sin6_scope_id = index;
        }
        // "::" takes IPv4 clients as well, as "0.0.0.0" alone would not
        // take IPv6 ones.
        dualStack = address == QHostAddress(QHostAddress::AnyIPv6);
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&socketAddress);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(options.port);
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
    }

    // The listening socket is ours, not the library's: the library takes
    // every client it is offered and turns away at once those beyond
    // maxClients, so we take a client only when there is a place for it and
    // leave the others waiting in the kernel's backlog, where a browser
    // waits without a word.
    const auto failed = [&](const QString &what) {
        *error = QStringLiteral("%1: %2").arg(what, qt_error_string(errno));
        closeListener();
        boundPort = 0;
        return false;
    };
    listenFd = ::socket(socketAddress.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
        return failed(QStringLiteral("cannot make a socket"));
    const int on = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (socketAddress.ss_family == AF_INET6) {
        const int v6only = dualStack ? 0 : 1;
        ::setsockopt(listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (::bind(listenFd, reinterpret_cast<sockaddr *>(&socketAddress), addressLength) != 0)
        return failed(
            QStringLiteral("cannot bind to %1 port %2").arg(address.toString()).arg(options.port));
    if (::listen(listenFd, SOMAXCONN) != 0)
        return failed(QStringLiteral("cannot listen"));
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(listenFd, reinterpret_cast<sockaddr *>(&bound), &boundLength) != 0)
        return failed(QStringLiteral("cannot read the port"));
    boundPort =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0)
        return failed(QStringLiteral("cannot make an event descriptor"));

    // poll, not select: past descriptor 1023 select cannot watch a socket,
    // and a thousand clients with their files go past it. The wake-up
    // channel lets the library close a finished connection at once, not
    // only when something else wakes it.
    unsigned int flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                         MHD_USE_POLL | MHD_USE_ITC | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ERROR_LOG;
    if (https)
        flags |= MHD_USE_TLS;
    const auto function = [](auto *callback) { return reinterpret_cast<intptr_t>(callback); };
    std::vector<MHD_OptionItem> items = {
        // Only a bound behind ours: the library tells us of a closed
        // connection before it counts it gone, so a client taken at once
        // into the freed place would meet its count still full.
        {MHD_OPTION_CONNECTION_LIMIT, intptr_t(2 * options.maxClients), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(options.connectionTimeoutSeconds), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, intptr_t(64 * 1024), nullptr},
        {MHD_OPTION_EXTERNAL_LOGGER, function(&logFromLibrary), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, function(&notifyConnection), this},
        {MHD_OPTION_NOTIFY_COMPLETED, function(&notifyCompleted), this},
    };
    if (https) {
        items.push_back(
            {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(config.keyPem.constData())});
        items.push_back(
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(config.certPem.constData())});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});

    collectingStartMessage = true;
    startMessage.clear();
    daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &handle, this, MHD_OPTION_ARRAY,
                              items.data(), MHD_OPTION_END);
    collectingStartMessage = false;
    if (!daemon) {
        *error = startMessage.isEmpty() ? QStringLiteral("cannot start") : startMessage;
        closeListener();
        boundPort = 0;
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(connectionLock);
        watching = true;
    }
    watcher = std::thread(&WebServer::watch, this);
    if (recordings && options.readAhead)
        recordings->readAhead();
    return true;
}

void WebServer::stop()
{
    if (!daemon)
        return;
    {
        std::lock_guard<std::mutex> guard(streamLock);
        stopping = true;
    }
    streamWake.notify_all();
    // A request that reads a year of day files would hold the stop for as long.
    if (recordings)
        recordings->stopReading();
    // No new client first; then the library ends those it has.
    {
        std::lock_guard<std::mutex> guard(connectionLock);
        watching = false;
    }
    wake();
    if (watcher.joinable())
        watcher.join();
    MHD_stop_daemon(daemon);
    daemon = nullptr;
    boundPort = 0;
    closeListener();
}

void WebServer::closeListener()
{
    for (int *fd : {&listenFd, &wakeFd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void WebServer::wake()
{
    if (wakeFd < 0)
        return;
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
}

int WebServer::connections() const
{
    std::lock_guard<std::mutex> guard(connectionLock);
    return int(open.size());
}

void WebServer::connectionStarted(MHD_Connection *connection, void **context)
{
    auto *held = new Connection;
    if (const MHD_ConnectionInfo *info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
        held->socket = info->connect_fd;
    const sockaddr *address = clientAddress(connection);
    if (!isLoopbackClient(address))
        held->client = clientKey(address);
    held->deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(config.headerDeadlineMs);
    *context = held;
    std::lock_guard<std::mutex> guard(connectionLock);
    const auto handed = std::find_if(admitted.begin(), admitted.end(), [held](const auto &entry) {
        return entry.first == held->socket;
    });
    if (handed != admitted.end())
        admitted.erase(handed);
    open.push_back(held);
    if (!held->client.isEmpty())
        ++perAddress[held->client];
}

void WebServer::connectionClosed(void *context)
{
    // The library closes the socket only after this: the watcher, under the
    // same lock, never shuts down a descriptor that was reused meanwhile.
    auto *held = static_cast<Connection *>(context);
    if (!held)
        return;
    std::lock_guard<std::mutex> guard(connectionLock);
    open.erase(std::remove(open.begin(), open.end(), held), open.end());
    if (!held->client.isEmpty() && --perAddress[held->client] <= 0)
        perAddress.remove(held->client);
    delete held;
    // A place is free: the next client in the backlog may come.
    wake();
}

void WebServer::changeHeld(MHD_Connection *connection,
                           const std::function<void(Connection &)> &change)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (!info || !info->socket_context)
        return;
    std::lock_guard<std::mutex> guard(connectionLock);
    change(*static_cast<Connection *>(info->socket_context));
}

void WebServer::requestStarted(MHD_Connection *connection)
{
    changeHeld(connection, [](Connection &held) {
        held.deadline = std::chrono::steady_clock::time_point::max();
    });
}

void WebServer::requestCompleted(MHD_Connection *connection)
{
    // A kept-alive connection's next header has as long as the first had.
    changeHeld(connection, [this](Connection &held) {
        held.deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(config.headerDeadlineMs);
    });
}

bool WebServer::mayConnect(const sockaddr *address) const
{
    if (isLoopbackClient(address))
        return true;
    const QByteArray client = clientKey(address);
    std::lock_guard<std::mutex> guard(connectionLock);
    return perAddress.value(client) < connectionsPerAddress(config.maxClients);
}

void WebServer::watch()
{
    // Often enough that a deadline is kept to within a quarter of it.
    const int tickMs = std::clamp(config.headerDeadlineMs / 4, 20, 500);
    std::unique_lock<std::mutex> guard(connectionLock);
    while (watching) {
        const auto now = std::chrono::steady_clock::now();
        for (Connection *held : open) {
            if (held->cut || held->socket < 0)
                continue;
            bool late = now >= held->deadline;
            if (held->stream) {
                // A client that reads nothing lets the bytes pile up
                // unacknowledged once its buffer is full; one that reads,
                // however slow its link, empties them between two events.
                int queued = 0;
                if (::ioctl(held->socket, SIOCOUTQ, &queued) != 0 || queued == 0)
                    held->lastDrained = now;
                else if (now - held->lastDrained > std::chrono::milliseconds(config.streamStallMs))
                    late = true;
            }
            if (!late)
                continue;
            // The connection's own thread sees the end of the stream and
            // closes it, as if the client had gone; one blocked in a write
            // is woken by it too.
            ::shutdown(held->socket, SHUT_RDWR);
            held->cut = true;
            ++(held->stream ? dropped : cutHeaders);
        }
        // One handed over that never started failed in the library, which
        // closed it.
        admitted.erase(std::remove_if(admitted.begin(), admitted.end(),
                                      [now](const auto &entry) {
                                          return now - entry.second > std::chrono::seconds(5);
                                      }),
                       admitted.end());
        const bool room = int(open.size() + admitted.size()) < config.maxClients;
        guard.unlock();

        if (throttle) {
            for (const LoginBurst &burst : throttle->takeEndedBursts()) {
                if (config.loginBurstEnded)
                    config.loginBurstEnded(burst);
            }
        }
        pollfd watched[2] = {{wakeFd, POLLIN, 0}, {room ? listenFd : -1, POLLIN, 0}};
        if (::poll(watched, 2, tickMs) > 0) {
            uint64_t count = 0;
            if (watched[0].revents & POLLIN)
                (void)!::read(wakeFd, &count, sizeof count);
            if (watched[1].revents & POLLIN)
                acceptClient();
        }
        guard.lock();
    }
}

void WebServer::acceptClient()
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
    // Out of descriptors, or the client gave up already: the next look will
    // tell.
    if (fd < 0)
        return;
    if (!mayConnect(reinterpret_cast<sockaddr *>(&peer))) {
        ::close(fd);
        return;
    }
    // The library takes the client on its own thread, later: until then it
    // holds a place all the same.
    {
        std::lock_guard<std::mutex> guard(connectionLock);
        admitted.emplace_back(fd, std::chrono::steady_clock::now());
    }
    // The library owns the socket from here, and closes it if it fails.
    if (MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr *>(&peer), length) != MHD_YES) {
        std::lock_guard<std::mutex> guard(connectionLock);
        admitted.erase(std::remove_if(admitted.begin(), admitted.end(),
                                      [fd](const auto &entry) { return entry.first == fd; }),
                       admitted.end());
    }
}

// False while nothing listens, even if the configuration has a certificate and a key.
bool WebServer::isHttps() const
{
    return daemon && !config.certPem.isEmpty() && !config.keyPem.isEmpty();
}

void WebServer::publish(std::shared_ptr<const LiveSnapshot> snapshot)
{
    // Built before the pointer is moved away below, so `snapshot` must not be null. The blank line
    // at the end closes the event; `live` itself must hold no line break, as that would split the
    // data.
    const QByteArray event = "event: live\ndata: " + snapshot->live + "\n\n";
    {
        // This lock is released before the next is taken, so the two are never held together and
        // no order between them can go wrong.
        std::lock_guard<std::mutex> guard(snapshotLock);
        latest = std::move(snapshot);
    }
    {
        std::lock_guard<std::mutex> guard(streamLock);
        for (Stream *stream : streams) {
            if (stream->cut)
                continue;
            // With the default limit of 65536, a client with 60000 bytes waiting is cut by an
            // event of 6000, as 66000 is too much. Events are never skipped singly.
            if (stream->pending.size() + event.size() > config.maxBehindBytes) {
                // Its thread ends the connection when it next looks.
                stream->cut = true;
                stream->pending.clear();
                // Counted once per client, because a cut stream is passed over from then on.
                ++dropped;
                continue;
            }
            stream->pending += event;
        }
    }
    streamWake.notify_all();
}

// Returns a share of the snapshot, so a reader can go on using it after publish() has put a newer
// one in its place.
std::shared_ptr<const LiveSnapshot> WebServer::snapshot() const
{
    std::lock_guard<std::mutex> guard(snapshotLock);
    return latest;
}

// A stream counts until the library frees its response, so one that is already cut may still be in
// the number.
int WebServer::streamClients() const
{
    std::lock_guard<std::mutex> guard(streamLock);
    return int(streams.size());
}

WebServer::Login WebServer::login(MHD_Connection *connection, qint64 *waitMs)
{
    if (userHash.isEmpty())
        return Login::Right;
    char *password = nullptr;
    char *user = MHD_basic_auth_get_username_password(connection, &password);
    Login result = Login::Missing;
    if (user) {
        const sockaddr *address = clientAddress(connection);
        const QByteArray client = clientKey(address);
        *waitMs = throttle->waitMs(client);
        if (*waitMs > 0) {
            // Not even judged: a guess in the wait tells nothing.
            result = Login::Delayed;
        } else {
            const bool userRight = sameDigest(sha256(QByteArray(user)), userHash);
            const bool passwordRight =
                password && sameDigest(sha256(QByteArray(password)), passwordHash);
            result = userRight && passwordRight ? Login::Right : Login::Wrong;
            if (result == Login::Right)
                throttle->succeeded(client);
            else
                throttle->failed(client, shownClient(address));
        }
    }
    if (password) {
        // No copy of a tried password stays in memory longer than needed.
        std::memset(password, 0, std::strlen(password));
        MHD_free(password);
    }
    if (user)
        MHD_free(user);
    return result;
}

int WebServer::answer(MHD_Connection *connection, const QByteArray &path, const QByteArray &method)
{
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD)
        return sendText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Nur GET und HEAD.");
    qint64 waitMs = 0;
    const Login loggedIn = login(connection, &waitMs);
    if (loggedIn == Login::Delayed) {
        MHD_Response *response = textResponse("Zu viele Fehlversuche; bitte kurz warten.");
        if (!response)
            return MHD_NO;
        const QByteArray seconds = QByteArray::number((waitMs + 999) / 1000);
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, seconds.constData());
        const Result result = MHD_queue_response(connection, MHD_HTTP_TOO_MANY_REQUESTS, response);
        MHD_destroy_response(response);
        return result;
    }
    if (loggedIn != Login::Right) {
        MHD_Response *response = textResponse("Anmeldung erforderlich.");
        if (!response)
            return MHD_NO;
        const Result result =
            MHD_queue_basic_auth_fail_response(connection, "Velsor-Bus", response);
        MHD_destroy_response(response);
        return result;
    }

    const auto asset = assets.constFind(path);
    if (asset != assets.cend())
        return send(connection, MHD_HTTP_OK, asset->body, asset->type, "no-cache",
                    Packing::IfAccepted, &asset->gzipped);
    if (path == "/api/live" || path == "/metrics") {
        const auto current = snapshot();
        LiveSnapshot empty;
        const LiveSnapshot &shown = current ? *current : empty;
        if (path == "/metrics")
            return send(connection, MHD_HTTP_OK, current ? shown.metrics : metricsText(empty),
                        "text/plain; version=0.0.4; charset=utf-8", "no-store",
                        Packing::IfAccepted);
        QByteArray live = current ? shown.live : liveJson(empty);
        if (config.history && live.endsWith('}')) {
            const std::optional<int> intake = config.history->intakePercent();
            live.insert(live.size() - 1,
                        ",\"HistoryIntake\":" +
                            (intake ? QByteArray::number(*intake) : QByteArray("null")));
        }
        return sendJson(connection, MHD_HTTP_OK, live);
    }
    if (path == "/api/events")
        return serveStream(connection);
    if (path == "/api/history")
        return serveHistory(connection);
    if (path == "/api/yields") {
        if (config.history)
            return sendJson(connection, MHD_HTTP_OK, config.history->yieldsJson());
        if (!recordings)
            return sendJson(connection, MHD_HTTP_OK, "{\"days\":[],\"months\":[]}");
        return sendJson(connection, MHD_HTTP_OK, recordings->yieldsJson());
    }
    if (path == "/files/" || path == "/files")
        return serveFileList(connection);
    if (path.startsWith("/files/"))
        return serveFile(connection, path.mid(7));
    return sendText(connection, MHD_HTTP_NOT_FOUND, "Nicht gefunden.");
}

int WebServer::serveHistory(MHD_Connection *connection)
{
    const auto argument = [connection](const char *name) -> QString {
        const char *value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
        return value ? QString::fromUtf8(value) : QString();
    };
    qint64 to = QDateTime::currentSecsSinceEpoch();
    qint64 from = to - 24 * 3600;
    int points = RecordingArchive::defaultPoints;
    const QString fromText = argument("from");
    const QString toText = argument("to");
    const QString pointsText = argument("points");
    if ((!toText.isEmpty() && !parseHistoryTime(toText, &to)) ||
        (!fromText.isEmpty() && !parseHistoryTime(fromText, &from)))
        return sendJson(connection, MHD_HTTP_BAD_REQUEST,
                        "{\"error\":\"from and to are Unix seconds or ISO 8601\"}");
    if (fromText.isEmpty() && !toText.isEmpty())
        from = to - 24 * 3600;
    if (!pointsText.isEmpty()) {
        bool ok = false;
        points = pointsText.toInt(&ok);
        if (!ok || points < 1)
            return sendJson(connection, MHD_HTTP_BAD_REQUEST,
                            "{\"error\":\"points is a whole number from 1\"}");
        points = std::min(points, RecordingArchive::maxPoints);
    }
    if (from >= to)
        return sendJson(connection, MHD_HTTP_BAD_REQUEST, "{\"error\":\"from is not before to\"}");
    // Buckets finer than the history keeps come from the rows of the day
    // files.
    if (config.history && (to - from) / points >= config.history->finestStep())
        return sendJson(connection, MHD_HTTP_OK, config.history->historyJson(from, to, points));
    if (!recordings) {
        RecordingArchive none{QString(), QString()};
        return sendJson(connection, MHD_HTTP_OK, none.historyJson(from, to, points));
    }
    return sendJson(connection, MHD_HTTP_OK, recordings->historyJson(from, to, points));
}

int WebServer::serveFileList(MHD_Connection *connection)
{
    const QVector<RecordingArchive::DayFile> files =
        recordings ? recordings->dayFiles() : QVector<RecordingArchive::DayFile>();
    if (acceptsJson(connection)) {
        QByteArray json = "{\"files\":[";
        for (int i = 0; i < files.size(); ++i) {
            const auto &file = files[i];
            if (i)
                json += ',';
            json += "{\"name\":" + jsonString(file.name) +
                    ",\"size\":" + QByteArray::number(file.size) + ",\"modified\":" +
                    jsonString(isoTimeWithOffset(localTime(double(file.modifiedMs) / 1000.0))) +
                    '}';
        }
        return sendJson(connection, MHD_HTTP_OK, json + "]}");
    }
    QByteArray html = "<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\">"
                      "<title>Tagesdateien</title></head><body><h1>Tagesdateien</h1><ul>\n";
    for (const auto &file : files)
        html += "<li><a href=\"/files/" + htmlEscaped(file.name) + "\">" + htmlEscaped(file.name) +
                "</a> (" + QByteArray::number(file.size) + " Bytes)</li>\n";
    html += "</ul></body></html>\n";
    return send(connection, MHD_HTTP_OK, html, "text/html; charset=utf-8", "no-store",
                Packing::IfAccepted);
}

int WebServer::serveFile(MHD_Connection *connection, const QByteArray &name)
{
    // Only a name the folder's own list holds: whatever a path may do with
    // "..", encoded slashes, NUL or links never comes this far.
    if (!recordings)
        return sendText(connection, MHD_HTTP_NOT_FOUND, "Nicht gefunden.");
    const QString wanted = QString::fromUtf8(name);
    bool listed = false;
    for (const auto &file : recordings->dayFiles()) {
        if (file.name == wanted) {
            listed = true;
            break;
        }
    }
    if (!listed)
        return sendText(connection, MHD_HTTP_NOT_FOUND, "Nicht gefunden.");
    const int fd = openRegularFile(QDir(recordings->directory()).filePath(wanted));
    struct stat info;
    if (fd < 0)
        return sendText(connection, MHD_HTTP_NOT_FOUND, "Nicht gefunden.");
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return sendText(connection, MHD_HTTP_NOT_FOUND, "Nicht gefunden.");
    }
    // The response owns the descriptor from here and closes it.
    MHD_Response *response = MHD_create_response_from_fd(uint64_t(info.st_size), fd);
    if (!response) {
        ::close(fd);
        return MHD_NO;
    }
    addCommonHeaders(response);
    // A day file kept compressed goes as the file it is, not unpacked.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            GzipSource::isCompressedName(wanted) ? "application/gzip"
                                                                 : "text/csv; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    const QByteArray disposition = "attachment; filename=\"" + name + '"';
    MHD_add_response_header(response, "Content-Disposition", disposition.constData());
    const Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}

int WebServer::serveStream(MHD_Connection *connection)
{
    auto *stream = new Stream;
    stream->server = this;
    if (const MHD_ConnectionInfo *info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
        stream->socket = info->connect_fd;
    stream->nextComment =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(config.commentIntervalMs);
    changeHeld(connection, [](Connection &held) {
        held.stream = true;
        held.lastDrained = std::chrono::steady_clock::now();
    });
    if (const auto current = snapshot())
        stream->pending = "event: live\ndata: " + current->live + "\n\n";
    else
        stream->pending = "event: live\ndata: " + liveJson(LiveSnapshot()) + "\n\n";
    {
        std::lock_guard<std::mutex> guard(streamLock);
        streams.push_back(stream);
    }
    MHD_Response *response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 4096, &WebServer::readStream, stream, &WebServer::freeStream);
    if (!response) {
        freeStream(stream);
        return MHD_NO;
    }
    addCommonHeaders(response);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            "text/event-stream; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Accel-Buffering", "no");
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                              unsigned(config.streamTimeoutSeconds));
    const Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}

ssize_t WebServer::readStream(void *cls, uint64_t, char *buffer, size_t max)
{
    // Runs on the connection's own thread, which may wait here: each stream
    // has a thread to itself.
    auto *stream = static_cast<Stream *>(cls);
    WebServer *server = stream->server;
    std::unique_lock<std::mutex> guard(server->streamLock);
    // True when there is something to do other than send a comment. It reads shared fields, so the
    // lock must be held.
    const auto ready = [&] {
        return server->stopping || stream->cut || !stream->pending.isEmpty();
    };
    // While it waits here the library does not watch the socket, so it looks
    // itself every now and then whether the client went: its place is free
    // for another at once, not at the next comment.
    while (!ready() && std::chrono::steady_clock::now() < stream->nextComment) {
        const auto look = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        // Gives up the lock while waiting, so that publish() can append. It wakes for an event, a
        // stop, the next look at the socket or the next comment, whichever comes first.
        server->streamWake.wait_until(guard, std::min(look, stream->nextComment), ready);
        // A timeout of 0 only asks and does not wait, which matters as the lock is held here.
        pollfd peer{stream->socket, POLLRDHUP, 0};
        if (stream->socket >= 0 && ::poll(&peer, 1, 0) > 0 &&
            (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    // Comes before the pending bytes are looked at: when the server stops, what is left is not
    // sent.
    if (server->stopping || stream->cut)
        return MHD_CONTENT_READER_END_WITH_ERROR;
    // Reached with nothing pending only when the comment is due. Clients skip a line that begins
    // with a colon, but the bytes keep the connection from timing out.
    if (stream->pending.isEmpty())
        stream->pending = ": wach\n\n";
    // The rest stays for the next call: with room for 4096, 10000 pending bytes go out as 4096,
    // 4096 and 1808.
    const size_t n = std::min(max, size_t(stream->pending.size()));
    std::memcpy(buffer, stream->pending.constData(), n);
    stream->pending.remove(0, int(n));
    // Bytes of an event count as a sign of life too, so a comment comes only after a full interval
    // of silence.
    stream->nextComment = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(server->config.commentIntervalMs);
    return ssize_t(n);
}

// Called by the library when it is done with the response, or by serveStream() when there is none.
void WebServer::freeStream(void *cls)
{
    auto *stream = static_cast<Stream *>(cls);
    {
        // publish() walks the list under this lock; once the stream is off it, no other thread can
        // reach it and it can be deleted.
        std::lock_guard<std::mutex> guard(stream->server->streamLock);
        auto &all = stream->server->streams;
        all.erase(std::remove(all.begin(), all.end(), stream), all.end());
    }
    delete stream;
}

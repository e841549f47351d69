#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// A host name lookup that whoever asked can walk away from at any time.
//
// Qt's lookup and a plain getaddrinfo() both hold their caller, at exit too,
// until the name server answers or the resolver gives up, which takes tens of
// seconds with a name server that never answers. This one runs in the C
// library's resolver thread and is only polled; on destruction it is
// cancelled, or, where that cannot be done, left to that thread until it is
// done with it.
class HostLookup
{
public:
    enum class State { Running, Found, NotFound };

    // Starts looking up `host`; a numeric address is answered at once.
    explicit HostLookup(const QString &host);
    ~HostLookup();
    HostLookup(const HostLookup &) = delete;
    HostLookup &operator=(const HostLookup &) = delete;

    // Waits up to `waitMs` for the answer (0: only looks) and tells the state.
    State wait(int waitMs);
    State state() const { return current; }
    // The numeric addresses found, each once, in the resolver's order.
    const QVector<QByteArray> &addresses() const { return found; }

    struct Request;

private:
    Request *request = nullptr;
    State current = State::Running;
    QVector<QByteArray> found;
};

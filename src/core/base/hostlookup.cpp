#include "base/hostlookup.h"

#include <QHostAddress>
#include <algorithm>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <vector>

// Owned by the lookup until it is finished or cancelled; after a cancel that
// came too late the resolver thread still writes into it.
struct HostLookup::Request
{
    gaicb request{};
    addrinfo hints{};
    QByteArray name;
};

namespace {

// Requests given up while the resolver still worked on them: freed once it
// has let go of them, so that a name server that never answers, asked again
// and again for years, costs no memory that grows.
std::mutex abandonedMutex;
std::vector<HostLookup::Request *> abandoned;

bool release(HostLookup::Request *request)
{
    // Only a request the resolver has let go of may be freed: cancelled
    // before it began, or done and off its list.
    const int cancelled = gai_cancel(&request->request);
    if (cancelled != EAI_CANCELED && cancelled != EAI_ALLDONE)
        return false;
    if (request->request.ar_result)
        freeaddrinfo(request->request.ar_result);
    delete request;
    return true;
}

void releaseAbandoned()
{
    std::lock_guard<std::mutex> lock(abandonedMutex);
    abandoned.erase(std::remove_if(abandoned.begin(), abandoned.end(), release), abandoned.end());
}

} // namespace

HostLookup::HostLookup(const QString &host)
{
    releaseAbandoned();
    const QString name = host.trimmed();
    const QHostAddress numeric(name);
    if (!numeric.isNull()) {
        found.append(numeric.toString().toLatin1());
        current = State::Found;
        return;
    }
    if (name.isEmpty()) {
        current = State::NotFound;
        return;
    }
    request = new Request;
    request->name = name.toUtf8();
    request->hints.ai_family = AF_UNSPEC;
    request->hints.ai_socktype = SOCK_STREAM;
    request->request.ar_name = request->name.constData();
    request->request.ar_request = &request->hints;
    gaicb *requests[] = {&request->request};
    if (getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr) != 0) {
        delete request;
        request = nullptr;
        current = State::NotFound;
    }
}

HostLookup::~HostLookup()
{
    if (request && !release(request)) {
        std::lock_guard<std::mutex> lock(abandonedMutex);
        abandoned.push_back(request);
    }
}

HostLookup::State HostLookup::wait(int waitMs)
{
    if (current != State::Running)
        return current;
    gaicb *requests[] = {&request->request};
    if (waitMs > 0) {
        const timespec step{waitMs / 1000, long(waitMs % 1000) * 1000000L};
        gai_suspend(requests, 1, &step);
    }
    const int status = gai_error(&request->request);
    if (status == EAI_INPROGRESS)
        return current;
    if (status != 0) {
        current = State::NotFound;
        return current;
    }
    for (const addrinfo *a = request->request.ar_result; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
                0 &&
            !found.contains(QByteArray(text)))
            found.append(QByteArray(text));
    }
    freeaddrinfo(request->request.ar_result);
    request->request.ar_result = nullptr;
    current = found.isEmpty() ? State::NotFound : State::Found;
    return current;
}

#include "link/buslink.h"

#include "link/serialsource.h"
#include "link/tcpsource.h"

#include <QFile>
#include <QTimer>
#include <sys/stat.h>
#include <utility>

namespace {

bool isDevicePath(const QString &name)
{
    return name.startsWith(QLatin1Char('/'));
}

// stat, not access(): under a unit's device policy access() fails on a device
// that is there, which must then be opened and refused, not waited for.
bool deviceExists(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0;
}

} // namespace

BusLink::BusLink(PortLister listPorts, QObject *parent)
    : QObject(parent)
    , lister(std::move(listPorts))
    , retryTimer(new QTimer(this))
    , silenceTimer(new QTimer(this))
{
    // Problems go through queued connections and signal spies.
    qRegisterMetaType<Problem>();
    retryTimer->setInterval(defaultRetryIntervalMs);
    connect(retryTimer, &QTimer::timeout, this, &BusLink::retry);
    silenceTimer->setSingleShot(true);
    connect(silenceTimer, &QTimer::timeout, this, &BusLink::silenceElapsed);
}

BusLink::~BusLink()
{
    retryTimer->stop();
    silenceTimer->stop();
    delete source;
}

void BusLink::setRetryInterval(int ms)
{
    retryTimer->setInterval(ms);
}

int BusLink::retryInterval() const
{
    return retryTimer->interval();
}

void BusLink::setSilenceTimeout(int ms)
{
    silenceMs = qMax(0, ms);
    if (silenceMs == 0)
        silenceTimer->stop();
    else if (silenceTimer->isActive())
        silenceTimer->start(silenceMs);
}

bool BusLink::isOpen() const
{
    return source && source->isOpen();
}

bool BusLink::isListed(const QString &name) const
{
    if (name.isEmpty())
        return false;
    // A bridge cannot be looked for without connecting to it: trying is the
    // test.
    if (isNetworkSource(name))
        return true;
    return lister().contains(name) || (isDevicePath(name) && deviceExists(name));
}

void BusLink::start(const QString &name)
{
    chosen = name;
    silent = false;
    if (isListed(name)) {
        open(name);
        return;
    }
    // Not there yet (an adapter plugged in after the start): look for it
    // every retry interval instead of forgetting it.
    waitingReported = true;
    emit waiting(name);
    retryTimer->start();
}

void BusLink::choose(const QString &name)
{
    chosen = name;
    silent = false;
    open(name);
}

void BusLink::close()
{
    retryTimer->stop();
    silenceTimer->stop();
    if (source)
        source->close();
    setOpenState(false);
}

void BusLink::useSourceFor(const QString &name)
{
    const bool network = isNetworkSource(name);
    if (source && network == networkSource)
        return;
    delete source;
    networkSource = network;
    if (network)
        source = new TcpSource(this);
    else
        source = new SerialSource(this);
    connect(source, &BusSource::bytesReceived, this, [this](const QByteArray &bytes) {
        if (silenceTimer->isActive())
            silenceTimer->start();
        if (silent) {
            silent = false;
            emit receivingAgain(openName);
        }
        emit bytesReceived(bytes);
    });
    connect(source, &BusSource::connected, this, [this] {
        waitingReported = false;
        if (networkSource && silenceMs > 0)
            silenceTimer->start(silenceMs);
        emit opened(openName);
        setOpenState(true);
    });
    connect(source, &BusSource::failed, this,
            [this](const Problem &reason) { emit openFailed(openName, reason); });
    connect(source, &BusSource::lost, this, &BusLink::sourceLost);
    connect(source, &BusSource::errorReported, this, &BusLink::armRetry);
}

void BusLink::open(const QString &name)
{
    setOpenState(false);
    // A retry still armed for the source before (one not there, or failing)
    // would open this one anew, dropping what it is receiving.
    retryTimer->stop();
    silenceTimer->stop();
    if (source)
        source->close();
    useSourceFor(name);
    openName = name;
    source->open(name);
}

void BusLink::armRetry()
{
    if (!retryTimer->isActive())
        ++retryCount;
    retryTimer->start();
}

void BusLink::sourceLost(const Problem &reason)
{
    silenceTimer->stop();
    // One report per streak: the errors that follow a lost device until the
    // retry are the same loss.
    if (!retryTimer->isActive())
        emit lost(openName, reason);
    setOpenState(false);
}

void BusLink::silenceElapsed()
{
    if (!isOpen())
        return;
    // A half-open connection (a bridge whose WiFi dropped) delivers nothing
    // and reports nothing, possibly for hours: make it anew at once.
    Problem reason{Problem::Kind::SourceSilent};
    reason.detail = QString::number(silenceMs / 1000.0, 'g', 3);
    ++retryCount;
    // One report for the whole silence, however many connections it takes.
    if (!silent) {
        silent = true;
        emit lost(openName, reason);
    }
    open(chosen);
}

void BusLink::retry()
{
    retryTimer->stop();
    if (!isListed(chosen)) {
        // The adapter may come back (a USB plug that dropped out, or one not
        // plugged in yet): keep looking until it does, unless a source is open
        // and working in its place.
        if (!(source && source->isWorking())) {
            if (!waitingReported) {
                waitingReported = true;
                emit waiting(chosen);
            }
            retryTimer->start();
        }
        return;
    }
    emit reappeared(chosen);
    open(chosen);
}

void BusLink::setOpenState(bool open)
{
    if (openState == open)
        return;
    openState = open;
    emit openChanged(open);
}

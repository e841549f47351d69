#include "mqtt/mqttpublisher.h"

#include <QMetaObject>

MqttPublisher::MqttPublisher(const Clock &clock, QObject *parent)
    : QObject(parent)
    , policy(clock)
{
    // The transport calls these on its network thread; they only queue the
    // news to this one. The transport drops them before it goes.
    MqttTransport::Callbacks callbacks;
    callbacks.upChanged = [this](bool up) {
        QMetaObject::invokeMethod(
            this, [this, up] { connectionChanged(up); }, Qt::QueuedConnection);
    };
    callbacks.problem = [this](const QString &message) {
        QMetaObject::invokeMethod(
            this, [this, message] { emit problem(message); }, Qt::QueuedConnection);
    };
    transport = std::make_unique<MqttTransport>(std::move(callbacks));
    statsTimer.setInterval(60000);
    staleTimer.setInterval(1000);
    connect(&statsTimer, &QTimer::timeout, this, &MqttPublisher::publishStats);
    connect(&staleTimer, &QTimer::timeout, this, &MqttPublisher::checkStale);
}

MqttPublisher::~MqttPublisher()
{
    transport->setFarewell(HomeAssistantPolicy::farewell(settings(), settings()));
    transport.reset();
}

void MqttPublisher::setReportsInEnglish(bool english)
{
    policy.setNoticesInEnglish(english);
    transport->setReportsInEnglish(english);
}

void MqttPublisher::setSettings(const MqttSettings &settings)
{
    const MqttSettings previous = policy.settings();
    policy.setSettings(settings);
    if (HomeAssistantPolicy::needsReconnect(previous, settings)) {
        std::optional<MqttSession> next;
        if (settings.active)
            next = policy.session();
        transport->setSession(next, HomeAssistantPolicy::farewell(previous, settings));
    }
    if (!settings.active) {
        statsTimer.stop();
        staleTimer.stop();
        return;
    }
    if (!statsTimer.isActive())
        statsTimer.start();
    if (!staleTimer.isActive())
        staleTimer.start();
}

void MqttPublisher::setStatsSource(std::function<MqttLinkStats()> source)
{
    statsSource = std::move(source);
}

void MqttPublisher::setBackoffLimits(int firstMs, int maxMs)
{
    transport->setBackoffLimits(firstMs, maxMs);
}

void MqttPublisher::setConnectionTimes(int stableMs, int shortMs)
{
    transport->setConnectionTimes(stableMs, shortMs);
}

void MqttPublisher::setStatsInterval(int ms)
{
    statsTimer.setInterval(ms);
}

void MqttPublisher::setStaleCheckInterval(int ms)
{
    staleTimer.setInterval(ms);
}

quint64 MqttPublisher::droppedMessages() const
{
    return transport->droppedMessages();
}

int MqttPublisher::pendingMessages() const
{
    return transport->pendingMessages();
}

void MqttPublisher::publish(const Measurement &m)
{
    if (!settings().active)
        return;
    const bool wasOnline = policy.busOnline();
    const bool back = policy.observe(m);
    if (!wasOnline)
        transport->sendIfUp(policy.busMessage());
    if (back)
        emit problem(policy.busNotice());
    if (!policy.stateDue())
        return;
    // Checked before the message is built: a stalled broker must not cost
    // the bus more than one that reads.
    if (!transport->canSend()) {
        transport->countDropped();
        return;
    }
    transport->send(policy.state(m));
}

void MqttPublisher::setAlarm(int rule, const std::optional<Alarm> &standing)
{
    policy.setAlarm(rule, standing);
    // Without a connection the next connect sends it, with the others.
    if (settings().active)
        transport->sendIfUp(policy.alarmMessage(rule));
}

void MqttPublisher::setSourceOpen(bool open)
{
    if (!open && settings().active && policy.sourceClosed())
        busChanged();
}

void MqttPublisher::checkStale()
{
    if (policy.checkStale())
        busChanged();
}

void MqttPublisher::busChanged()
{
    // Every connect sends the bus's state again, so nothing is counted as
    // dropped while there is no connection.
    transport->sendIfUp(policy.busMessage());
    transport->sendIfUp(statsMessage());
    emit problem(policy.busNotice());
}

void MqttPublisher::publishStats()
{
    if (!settings().active)
        return;
    transport->send(statsMessage());
}

MqttMessage MqttPublisher::statsMessage() const
{
    const MqttLinkStats link = statsSource ? statsSource() : MqttLinkStats{};
    return policy.stats(link, transport->droppedMessages());
}

void MqttPublisher::connectionChanged(bool up)
{
    if (connected == up)
        return;
    connected = up;
    if (up) {
        // The retained ones at once, so that a broker that lost its store,
        // and whoever subscribes next, has them.
        transport->sendIfUp(policy.busMessage());
        transport->sendIfUp(statsMessage());
        for (int rule = 0; rule < Watch::ruleCount; ++rule)
            transport->sendIfUp(policy.alarmMessage(rule));
    }
    emit connectedChanged(up);
}

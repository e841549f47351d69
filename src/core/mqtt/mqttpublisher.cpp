#include "mqtt/mqttpublisher.h"

#include <QMetaObject>

MqttPublisher::MqttPublisher(const Clock &clock, const BusState &bus, QObject *parent)
    : QObject(parent)
    , bus(bus)
    , policy(clock)
{
    // Problems go through queued connections and signal spies.
    qRegisterMetaType<Problem>();
    // The transport calls these on its network thread; they only queue the
    // news to this one. The transport drops them before it goes.
    MqttTransport::Callbacks callbacks;
    callbacks.upChanged = [this](bool up) {
        QMetaObject::invokeMethod(
            this, [this, up] { connectionChanged(up); }, Qt::QueuedConnection);
    };
    callbacks.problem = [this](const Problem &told) {
        QMetaObject::invokeMethod(
            this, [this, told] { emit problem(told); }, Qt::QueuedConnection);
    };
    transport = std::make_unique<MqttTransport>(std::move(callbacks));
    statsTimer.setInterval(60000);
    connect(&statsTimer, &QTimer::timeout, this, &MqttPublisher::publishStats);
}

MqttPublisher::~MqttPublisher()
{
    transport->setFarewell(HomeAssistantPolicy::farewell(settings(), settings()));
    transport.reset();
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
        return;
    }
    if (!statsTimer.isActive())
        statsTimer.start();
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

quint64 MqttPublisher::droppedMessages() const
{
    return transport->droppedMessages();
}

int MqttPublisher::pendingMessages() const
{
    return transport->pendingMessages();
}

void MqttPublisher::publish(const Reading &reading)
{
    if (!settings().active || !policy.stateDue())
        return;
    // Checked before the message is built: a stalled broker must not cost
    // the bus more than one that reads.
    if (!transport->canSend()) {
        transport->countDropped();
        return;
    }
    transport->send(policy.state(reading));
}

void MqttPublisher::setAlarm(int rule, const std::optional<Alarm> &standing)
{
    policy.setAlarm(rule, standing);
    // Without a connection the next connect sends it, with the others.
    if (settings().active)
        transport->sendIfUp(policy.alarmMessage(rule));
}

void MqttPublisher::busChanged(BusState::Change change)
{
    if (change == BusState::Change::None || !settings().active)
        return;
    // Every connect sends the bus's state again, so nothing is counted as
    // dropped while there is no connection.
    transport->sendIfUp(policy.busMessage(bus.online()));
    if (change == BusState::Change::SourceClosed || change == BusState::Change::Stale)
        transport->sendIfUp(statsMessage());
    if (const std::optional<Problem> notice = busNotice(change, bus.staleAfter()))
        emit problem(*notice);
}

std::optional<Problem> MqttPublisher::busNotice(BusState::Change change, int staleAfter)
{
    Problem notice;
    switch (change) {
    case BusState::Change::BackOnline:
        notice.kind = Problem::Kind::BusBackOnline;
        return notice;
    case BusState::Change::SourceClosed:
        notice.kind = Problem::Kind::BusOfflineSourceClosed;
        return notice;
    case BusState::Change::Stale:
        notice.kind = Problem::Kind::BusOfflineStale;
        notice.code = staleAfter;
        return notice;
    case BusState::Change::None:
    case BusState::Change::Online:
        break;
    }
    return std::nullopt;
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
    return policy.stats(link, transport->droppedMessages(), bus);
}

void MqttPublisher::connectionChanged(bool up)
{
    if (connected == up)
        return;
    connected = up;
    if (up) {
        // The retained ones at once, so that a broker that lost its store,
        // and whoever subscribes next, has them.
        transport->sendIfUp(policy.busMessage(bus.online()));
        transport->sendIfUp(statsMessage());
        for (int rule = 0; rule < Watch::ruleCount; ++rule)
            transport->sendIfUp(policy.alarmMessage(rule));
    }
    emit connectedChanged(up);
}

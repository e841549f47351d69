#pragma once

#include "base/settings.h"
#include "bus/measurement.h"
#include "state/readingjson.h"
#include "watch/alarm.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>
#include <optional>

// The serial side of a running monitor, as the stats message reports it.
struct MqttLinkStats
{
    quint64 good = 0;
    quint64 bad = 0;
    bool linkOpen = false;
    quint64 retries = 0;
};

// The bus as the stats message reports it (see BusState).
struct MqttBusState
{
    bool online = false;
    QDateTime lastGoodPacket; // invalid: none yet
};

struct MqttMessage
{
    QByteArray topic;
    QByteArray payload;
    int qos = 1;
    bool retain = true;
};

// Topics of one site, below its base topic.
QByteArray mqttStateTopic(const MqttSettings &settings);
QByteArray mqttStatusTopic(const MqttSettings &settings);
QByteArray mqttStatsTopic(const MqttSettings &settings);
QByteArray mqttBusTopic(const MqttSettings &settings);
// One rule's alarm: <base>/alarm/<rule>.
QByteArray mqttAlarmTopic(const MqttSettings &settings, const QString &rule);
// Where Home Assistant announces its own start ("online").
QByteArray mqttDiscoveryStatusTopic(const MqttSettings &settings);

// The client id as Home Assistant accepts it in a discovery topic and in ids:
// letters, digits, "_" and "-"; anything else becomes "_".
QString mqttNodeId(const MqttSettings &settings);

QByteArray mqttStatsJson(const MqttLinkStats &stats, quint64 droppedMessages,
                         const MqttBusState &bus, const QDateTime &hostTime);

// A rule's alarm as a JSON object: {"state":"ON","since":…,"text":…} while
// it stands, with since the host time with its offset; "OFF" with both null
// else.
QByteArray mqttAlarmJson(const std::optional<Alarm> &standing);

// One retained config per entity for Home Assistant's MQTT discovery: the
// eleven values, the problem flag, the diagnostics of the bus and a problem
// flag for each fault rule.
QVector<MqttMessage> discoveryConfigs(const MqttSettings &settings);

// The same topics with empty payloads: a retained empty message makes the
// broker forget the config and Home Assistant remove the entity.
QVector<MqttMessage> discoveryRemovals(const MqttSettings &settings);

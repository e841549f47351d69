#pragma once

#include "bus/measurement.h"
#include "base/settings.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>

// The serial side of a running monitor, as the stats message reports it.
struct MqttLinkStats
{
    quint64 good = 0;
    quint64 bad = 0;
    bool linkOpen = false;
    quint64 retries = 0;
};

struct MqttMessage
{
    QByteArray topic;
    QByteArray payload;
};

// Topics of one site, below its base topic.
QByteArray mqttStateTopic(const MqttSettings &settings);
QByteArray mqttStatusTopic(const MqttSettings &settings);
QByteArray mqttStatsTopic(const MqttSettings &settings);
// Where Home Assistant announces its own start ("online").
QByteArray mqttDiscoveryStatusTopic(const MqttSettings &settings);

// The client id as Home Assistant accepts it in a discovery topic and in ids:
// letters, digits, "_" and "-"; anything else becomes "_".
QString mqttNodeId(const MqttSettings &settings);

// The host time with milliseconds and its UTC offset, "+00:00" included:
// 2025-06-21T09:00:00.000+02:00.
QString isoTimeWithOffset(const QDateTime &time);

// One data packet as a JSON object in UTF-8: the forwarding line's eleven
// values under its names (numbers as JSON numbers with the line's digits, the
// status as a string), the controller's clock as its text and the host time.
QByteArray mqttStateJson(const Measurement &m, const QDateTime &hostTime);

QByteArray mqttStatsJson(const MqttLinkStats &stats, quint64 droppedMessages,
                         const QDateTime &hostTime);

// One retained sensor config per value for Home Assistant's MQTT discovery.
QVector<MqttMessage> discoveryConfigs(const MqttSettings &settings);

// The same topics with empty payloads: a retained empty message makes the
// broker forget the config and Home Assistant remove the sensor.
QVector<MqttMessage> discoveryRemovals(const MqttSettings &settings);

// A monitor's publisher alone in a process of its own, for what a test cannot
// do to itself: die without a word.
//
//   mqtt-probe PORT CLIENT-ID BASE-TOPIC
//
// Prints "connected" once the broker has it, then publishes until killed.

#include "mqtt/mqttpublisher.h"
#include "service/problemtext.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: mqtt-probe PORT CLIENT-ID BASE-TOPIC\n");
        return 2;
    }
    MqttSettings settings;
    settings.active = true;
    settings.port = arguments.at(1).toInt();
    settings.clientId = arguments.at(2);
    settings.baseTopic = arguments.at(3);
    settings.discovery = false;

    const BusState bus(systemClock());
    MqttPublisher publisher(systemClock(), bus);
    QObject::connect(&publisher, &MqttPublisher::connectedChanged, [](bool connected) {
        std::printf("%s\n", connected ? "connected" : "disconnected");
        std::fflush(stdout);
    });
    QObject::connect(&publisher, &MqttPublisher::problem, [](const Problem &problem) {
        std::fprintf(stderr, "%s\n", englishText(problem).toLocal8Bit().constData());
    });
    publisher.setSettings(settings);
    return app.exec();
}

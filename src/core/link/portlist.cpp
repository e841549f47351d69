/*
 * Asks Qt for the serial ports anew at each call, caching nothing.
 */
#include "link/portlist.h"

#include <QSerialPortInfo>

QStringList systemPortNames()
{
    QStringList names;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &port : ports)
        names.append(port.portName());
    return names;
}

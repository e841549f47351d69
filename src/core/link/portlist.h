#pragma once

#include <QStringList>
#include <functional>

// Where the names of the serial ports come from. The program asks the system;
// a caller that knows of other devices (a pseudo-terminal, say) can add them.
using PortLister = std::function<QStringList()>;

QStringList systemPortNames();

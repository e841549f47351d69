#pragma once

#include "link/bussource.h"

#include <QSerialPort>

// Who holds the lock file that QSerialPort (like minicom, ModemManager and
// other serial programs) keeps in /run/lock for an open port, LCK..ttyUSB0
// with the holder's process id in it. A port that another program holds
// fails to open with no more than "Permission error while locking the
// device"; this names the program.
struct SerialLockHolder
{
    qint64 pid = 0;  // 0: no lock file of another process
    QString program; // its name, where it can be found
    bool running = false;
    QString lockFile; // the lock file's path
};

// The holder of the lock of the serial port `name` (ttyUSB0, /dev/ttyUSB0),
// other than this process. Lock files hold the pid in QLockFile's form (the
// pid, the program, the host on lines of their own) or in the old UUCP form
// (the pid in ten columns, then perhaps the program).
SerialLockHolder serialLockHolder(const QString &name);

// The serial line to the controller: 9600 baud 8N1, only read.
class SerialSource : public BusSource
{
    Q_OBJECT

public:
    explicit SerialSource(QObject *parent = nullptr);
    ~SerialSource() override;

    void open(const QString &name) override;
    void close() override;
    bool isOpen() const override { return serialPort.isOpen(); }
    // Still true after an unsupported-operation error, such as a refused RTS or DTR.
    bool isWorking() const override;

private slots:
    void portError(QSerialPort::SerialPortError error);

private:
    void readAvailable();

    QSerialPort serialPort;
};

/*
 * Turns a serial port's reads and errors into signals; after a read failure the port is closed
 * later, from the event loop.
 */
#pragma once

#include "link/bussource.h"

#include <QSerialPort>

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

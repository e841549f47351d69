#pragma once

#include <QString>
#include <memory>

// Where the simulated controller's bytes go.
class Output
{
public:
    virtual ~Output();

    // Writes as many bytes as the other side takes now, without waiting long.
    // Returns the number written, or -1 on an error (see errorString()).
    virtual qint64 writeSome(const char *data, qint64 size) = 0;

    // Bytes written but not yet taken by the reader (pseudo-terminal) or not
    // yet on the wire (serial device); 0 where nothing can be known.
    virtual int unconsumed() const { return 0; }

    // Text for the first line of standard output, if any.
    virtual QString announcement() const { return {}; }

    QString errorString() const { return error; }

protected:
    QString error;
};

// A new pseudo-terminal; the reader opens the path that announcement() gives.
std::unique_ptr<Output> openPseudoTerminal(QString *error);

// A serial device, set to 9600 baud, 8 data bits, no parity, 1 stop bit, raw,
// no flow control.
std::unique_ptr<Output> openSerialDevice(const QString &path, QString *error);

// Raw bytes on standard output.
std::unique_ptr<Output> openStandardOutput();

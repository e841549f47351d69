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

// A symbolic link that names the pseudo-terminal of this run at a path that
// stays the same from run to run, as socat's link= does: the reader is given
// the link once, and a simulator started anew needs no new command line. It
// is put in place atomically (a new link renamed over the old one, so that a
// reader never finds it missing) and removed when the object goes, unless by
// then it names another run's device. A path that is there and is no link is
// left alone.
class DeviceLink
{
public:
    DeviceLink(const QString &link, const QString &device);
    ~DeviceLink();

    DeviceLink(const DeviceLink &) = delete;
    DeviceLink &operator=(const DeviceLink &) = delete;

    bool isMade() const { return made; }
    QString errorString() const { return error; }

private:
    QString link;
    QString device;
    QString error;
    bool made = false;
};

// A serial device, set to 9600 baud, 8 data bits, no parity, 1 stop bit, raw,
// no flow control.
std::unique_ptr<Output> openSerialDevice(const QString &path, QString *error);

// Raw bytes on standard output.
std::unique_ptr<Output> openStandardOutput();

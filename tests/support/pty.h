#pragma once

#include <QByteArray>
#include <QString>

// A pseudo-terminal pair that stands in for a serial device in tests.
//
// The slave side is set to raw mode at 9600 baud, so that a reader opening
// slavePath() sees the bytes written on the master side unchanged. The class
// keeps its own slave descriptor open: while no one holds the slave, Linux
// reports hang-ups to readers. closeMaster() and closeSlave() let a test make
// the device vanish.
class PseudoTerminal
{
public:
    PseudoTerminal();
    ~PseudoTerminal();

    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    // False if the pair could not be created; errorString() tells why.
    bool isOpen() const { return masterFd >= 0; }
    QString errorString() const { return error; }

    // The device path of the slave side, e.g. "/dev/pts/7".
    QString slavePath() const { return path; }

    int masterDescriptor() const { return masterFd; }
    int slaveDescriptor() const { return slaveFd; }

    // Writes all bytes to the master side, waiting while the terminal's
    // buffers are full. Returns false if the master is closed, an error
    // occurs, or not all bytes could be written within timeoutMs.
    bool write(const QByteArray &bytes, int timeoutMs = 5000);

    // Bytes that someone wrote to the slave side, as far as they have arrived.
    // Never blocks.
    QByteArray readAvailable();

    // Bytes written on the master side that no reader of the slave has taken
    // yet, as far as they have reached the slave; -1 when it cannot be told.
    int unreadBytes() const;

    // Closing the master makes the device vanish for readers of the slave.
    void closeMaster();
    // Drops the descriptor this class holds on the slave side.
    void closeSlave();

private:
    int masterFd = -1;
    int slaveFd = -1;
    QString path;
    QString error;
};

// The lock file another serial program (minicom, ModemManager, a second
// monitor) keeps for a device, written where QSerialPort looks first, and
// removed again at the end. The tests run with a /run/lock of their own, so
// that it stays theirs.
class SerialLockFile
{
public:
    SerialLockFile(const QString &devicePath, const QByteArray &content);
    ~SerialLockFile();

    SerialLockFile(const SerialLockFile &) = delete;
    SerialLockFile &operator=(const SerialLockFile &) = delete;

    bool isWritten() const { return written; }
    QString path() const { return file; }

private:
    QString file;
    bool written = false;
};

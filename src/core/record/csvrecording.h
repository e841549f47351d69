#pragma once

#include "bus/measurement.h"

#include <QDateTime>
#include <QFile>
#include <QString>

// Column names; no trailing separator.
QString csvHeader();

// One row: eleven values, each followed by ";". `now` is the host's local time.
QString csvRow(const Measurement &m, const QDateTime &now);

// "_<number>.CSV", the part of the file name that follows the base name.
QString csvSuffix(int number);

// A base name that keeps the recording in the given directory: no path
// separators, and not "." or "..".
bool isSafeBaseName(const QString &baseName);

// Opens a new recording file <dir>/<baseName>_<n>.CSV for the first n from
// `number` on whose file does not exist yet, so that no earlier recording is
// overwritten. On success `number` holds the n used. Fails for an unsafe base
// name and when the directory cannot take the file. The file is opened with
// `mode`, never over an existing one.
bool openNewRecording(QFile &file, const QString &dir, const QString &baseName, int &number,
                      QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Text);

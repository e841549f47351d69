#pragma once

#include "bus/measurement.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <array>

// The columns of a recording, in their order: the one description the writer
// (csvHeader(), csvRow()) and the readers (record/recordingreader.h) share.
enum CsvColumn {
    CsvTime = 0,
    CsvTsa,
    CsvTw,
    CsvTsv,
    CsvTam,
    CsvTse,
    CsvFlow,
    CsvPwm,
    CsvEnergyDay,
    CsvEnergyTotal,
    CsvStatus,
    CsvColumnCount
};

struct CsvColumnInfo
{
    enum Kind { Time, Decimal, Integer, Text };
    const char *title; // UTF-8, as the header names it
    Kind kind;
    // The Measurement's value the column holds: a Decimal's or an Integer's.
    double Measurement::*decimal;
    int Measurement::*integer;
};

// Known to the compiler, so that a reader's loop over the columns is laid
// out column by column.
inline constexpr std::array<CsvColumnInfo, CsvColumnCount> csvColumns{{
    {"Zeit", CsvColumnInfo::Time, nullptr, nullptr},
    {"TSA (°C)", CsvColumnInfo::Decimal, &Measurement::tsa, nullptr},
    {"TW (°C)", CsvColumnInfo::Decimal, &Measurement::tw, nullptr},
    {"TSV (°C)", CsvColumnInfo::Decimal, &Measurement::tsv, nullptr},
    {"TAM (°C)", CsvColumnInfo::Decimal, &Measurement::tam, nullptr},
    {"TSE (°C)", CsvColumnInfo::Decimal, &Measurement::tse, nullptr},
    {"Fluss (l/min)", CsvColumnInfo::Decimal, &Measurement::flow, nullptr},
    {"PWM (%)", CsvColumnInfo::Integer, nullptr, &Measurement::pwm},
    {"Tagesleistung (kWh)", CsvColumnInfo::Integer, nullptr, &Measurement::energyDay},
    {"Gesamtleistung (kWh)", CsvColumnInfo::Integer, nullptr, &Measurement::energyTotal},
    {"Status", CsvColumnInfo::Text, nullptr, nullptr},
}};

// Column names; no trailing separator.
QString csvHeader();

// One row: eleven values, each followed by ";". `now` is the host's local time.
QString csvRow(const Measurement &m, const QDateTime &now);

// "_<number>.CSV", the part of the file name that follows the base name.
QString csvSuffix(int number);

// The service's day file of `day`: "<baseName>_<yyyy-MM-dd>.CSV".
QString dayFileName(const QString &baseName, const QDate &day);

// The day whose file `fileName` is, for `baseName`; an invalid date for any
// other name. Exactly what dayFileName() writes, case included:
// "velsor_2026-12-28.csv" is no day file.
QDate dayOfFileName(const QString &fileName, const QString &baseName);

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

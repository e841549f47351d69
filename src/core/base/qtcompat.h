#pragma once

// What differs between Qt 5.15 and Qt 6 where one spelling does not serve
// both. Everything else is written once, in the form both accept.

#include <QtGlobal>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QStringConverter>
#endif
#include <QTextStream>

// A text stream's encoding by name ("ISO-8859-1", "UTF-8"): Qt 5 takes a codec
// name, Qt 6 one of its few converters; a name Qt 6 does not know stays UTF-8,
// its default.
inline void setStreamEncoding(QTextStream &stream, const char *name)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    stream.setEncoding(QStringConverter::encodingForName(name).value_or(QStringConverter::Utf8));
#else
    stream.setCodec(name);
#endif
}

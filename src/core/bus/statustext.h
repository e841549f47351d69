#pragma once

#include <QString>
#include <QStringView>
#include <optional>

// The German text for the controller's status or error code.
QString statusText(int code);

// The code whose text `text` is, for recordings, which keep the text only:
// every text statusText() gives, "Fehler unbekannt (N)" included. None for a
// text it never gives.
std::optional<int> statusCodeOfText(QStringView text);

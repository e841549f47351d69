/*
 * Translates the controller's error code into its German status text and back. The reverse table
 * is built by calling statusText() itself, so the wording stands in one place and both directions
 * stay in step when a text changes. Codes without a text of their own carry their number in the
 * text, which lets them be read back too.
 */
#include "bus/statustext.h"

#include <QHash>

// The named texts must differ from one another and must not begin with "Fehler unbekannt", or
// statusCodeOfText() could not tell them apart.
QString statusText(int code)
{
    switch (code) {
    case 0:
        return QStringLiteral("Ok");
    case 1:
        return QStringLiteral("Durchfluss im Solarkreis blockiert oder Pumpe defekt");
    case 2:
        return QStringLiteral("Luft in der Anlage");
    case 3:
        return QStringLiteral("Kein Volumenstrom im Frostschutz");
    case 4:
        return QStringLiteral("Vorlauf- und Rücklauf des Kollektors vertauscht");
    case 5:
        return QStringLiteral("Rückschlagklappe undicht (Fehlzirkulation gegen Pumprichtung)");
    case 6:
        return QStringLiteral("Falsche Uhrzeit");
    case 7:
        return QStringLiteral("Druckabfall in der Anlage");
    case 8:
        return QStringLiteral("Volumenstrom zu hoch");
    case 9:
        return QStringLiteral(
            "Hydraulischer Anschluss fehlerhaft (Fehlzirkulation in Pumprichtung)");
    case 10:
        return QStringLiteral("Anlage nicht frostsicher");
    case 11:
        return QStringLiteral("Keine permanente Spannungsversorgung");
    case 12:
        return QStringLiteral(
            "Speicherfühler falsch gesetzt, ULV defekt oder Wärmetauscher verkalkt");
    case 13:
        return QStringLiteral("Volumenstrom zu niedrig");
    case 14:
        return QStringLiteral("Speicher unterkühlt");
    case 22:
        return QStringLiteral("Ausfall Kollektorfühler (TSA)");
    case 23:
        return QStringLiteral("Ausfall Fühler TSE");
    case 24:
        return QStringLiteral("Ausfall Fühler TWU");
    case 26:
        return QStringLiteral("Ausfall Fühler TW2");
    case 27:
        return QStringLiteral("Ausfall Außensensor (TWA)");
    case 34:
        return QStringLiteral("Speicher überhitzt");
    case 35:
        return QStringLiteral("Speicher 2 überhitzt");
    case 50:
        return QStringLiteral("Frostgefahr");
    // Takes the gaps in the numbering as well: 15 gives "Fehler unbekannt (15)".
    default:
        return QStringLiteral("Fehler unbekannt (%1)").arg(code);
    }
}

std::optional<int> statusCodeOfText(QStringView text)
{
    // The code is one byte on the wire; the codes without a name of their
    // own read as "Fehler unbekannt (N)".
    static const QHash<QString, int> codes = [] {
        // Filled once, on the first call, and then shared by later calls.
        QHash<QString, int> byText;
        for (int code = 0; code < 256; ++code) {
            const QString named = statusText(code);
            if (!named.startsWith(QLatin1String("Fehler unbekannt")))
                byText.insert(named, code);
        }
        return byText;
    }();
    // The match is exact, case and umlauts included.
    const auto named = codes.constFind(text.toString());
    if (named != codes.constEnd())
        return *named;
    const QLatin1String unknownStart("Fehler unbekannt (");
    if (text.startsWith(unknownStart) && text.endsWith(QLatin1Char(')'))) {
        bool ok = false;
        // Cuts out what stands between the parentheses: "Fehler unbekannt (15)" has 21 characters
        // and the start 18, so 21 - 18 - 1 = 2 are taken, "15".
        const int code =
            text.mid(unknownStart.size(), text.size() - unknownStart.size() - 1).toInt(&ok);
        // Turning the code back into text refuses other spellings: "(015)" parses as 15 but does
        // not read the same, and "(3)" fails because 3 has a name.
        if (ok && statusText(code) == text)
            return code;
    }
    return std::nullopt;
}

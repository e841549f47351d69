#pragma once

class QSettings;

// The INI file is UTF-8 text for both Qt versions. Qt 6 reads and writes it as
// UTF-8 and nothing else; Qt 5 by itself reads bytes above 0x7F as Latin-1 and
// writes such characters as \x escapes, so an umlaut written by one build
// came back garbled from the other, and one typed into the file in any
// editor of today came back garbled from Qt 5. Escapes written by earlier Qt 5
// builds are still read by both. Call this before the first value is read or
// written.
void useUtf8Ini(QSettings &ini);

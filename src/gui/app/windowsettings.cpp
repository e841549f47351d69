/*
 * Carries the window's geometry and view switches between the INI's values and WindowSettings.
 * Reader and writer name the same seven keys, and a key changed in one must change in the other,
 * or a stored value is not found again.
 */
#include "app/windowsettings.h"

WindowSettings readWindowSettings(const SettingValues &ini)
{
    // Every field is overwritten below, so the struct's own defaults do not survive; a fallback
    // has to come from `ini`.
    WindowSettings s;
    s.window.posY = ini.value(QStringLiteral("Window/PosY")).toInt();
    s.window.posX = ini.value(QStringLiteral("Window/PosX")).toInt();
    s.window.height = ini.value(QStringLiteral("Window/Height")).toInt();
    s.window.width = ini.value(QStringLiteral("Window/Width")).toInt();
    s.view.plot = ini.value(QStringLiteral("View/Plot")).toBool();
    s.view.log = ini.value(QStringLiteral("View/Log")).toBool();
    s.view.axisAllCurves = ini.value(QStringLiteral("View/AxisAllCurves")).toBool();
    return s;
}

void writeWindowSettings(SettingsWriter &ini, const WindowSettings &s)
{
    ini.set(QStringLiteral("View/Plot"), s.view.plot);
    ini.set(QStringLiteral("View/Log"), s.view.log);
    ini.set(QStringLiteral("View/AxisAllCurves"), s.view.axisAllCurves);
    ini.set(QStringLiteral("Window/PosX"), s.window.posX);
    ini.set(QStringLiteral("Window/PosY"), s.window.posY);
    ini.set(QStringLiteral("Window/Width"), s.window.width);
    ini.set(QStringLiteral("Window/Height"), s.window.height);
}

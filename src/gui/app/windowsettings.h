#pragma once

#include "base/settings.h"

// The window's own settings: what only a window has.
struct ViewSettings
{
    bool plot = true;
    bool log = true;
    // The value axis follows all five temperatures, not the collector's
    // alone.
    bool axisAllCurves = false;
};

struct WindowGeometry
{
    int posX = 0;
    int posY = 0;
    int width = 700;
    int height = 400;
};

struct WindowSettings
{
    WindowGeometry window;
    ViewSettings view;
};

WindowSettings readWindowSettings(const SettingValues &ini);
void writeWindowSettings(SettingsWriter &ini, const WindowSettings &settings);

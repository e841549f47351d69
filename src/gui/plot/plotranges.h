#pragma once

#include <cmath>
#include <initializer_list>

// The ranges the plot's fit buttons restore: the time since start, growing in
// 10 s steps, and the extremes of the collector temperature with 5 °C margin.
struct PlotRanges
{
    static constexpr double timeStep = 10.0;
    static constexpr double valueMargin = 5.0;

    double timeMin = 0;
    double timeMax = timeStep;
    // Inverted on purpose, so that the first value replaces at least one end:
    // both for a value between -100 and 200, only the one it passes otherwise.
    double valueMin = 200.0;
    double valueMax = -100.0;

    void startAt(double seconds)
    {
        timeMin = seconds;
        timeMax = seconds + timeStep;
    }

    // Widens the value range to hold `tsa`; true when it changed.
    bool followValue(double tsa)
    {
        bool changed = false;
        if (tsa > valueMax) {
            valueMax = tsa + valueMargin;
            changed = true;
        }
        if (valueMin > tsa) {
            valueMin = tsa - valueMargin;
            changed = true;
        }
        return changed;
    }

    // Widens the value range to hold each of `values`, for an axis that
    // follows every curve; true when it changed.
    bool followValues(std::initializer_list<double> values)
    {
        bool changed = false;
        for (const double value : values)
            changed = followValue(value) || changed;
        return changed;
    }

    // Grows in whole steps to just past `receivedAt`, however far ahead that
    // lies (a pause of the bus, a clock set forward); true when it moved.
    bool followTime(double receivedAt)
    {
        if (!(receivedAt > timeMax))
            return false;
        timeMax += std::ceil((receivedAt - timeMax) / timeStep) * timeStep;
        return true;
    }
};

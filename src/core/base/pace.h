#pragma once

// A due time that, once met, moves on by an interval counted from the moment it
// was met, not from the previous due time. Starts due.
class Pace
{
public:
    bool isDue(double now) const { return now >= next; }
    void moveOn(double now, double interval) { next = now + interval; }
    double nextTime() const { return next; }

private:
    double next = 0;
};

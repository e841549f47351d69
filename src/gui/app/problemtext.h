#pragma once

#include "base/problem.h"
#include "base/problemwords.h"

#include <QString>

// A problem of the core in the words of the window's status bar: German, one
// line, with the retry when one is told.
QString germanText(const Problem &problem);
const ProblemWords &germanWords();

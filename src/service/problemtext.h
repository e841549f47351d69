#pragma once

#include "base/problem.h"
#include "base/problemwords.h"

#include <QString>

// A problem of the core in the words of the service's log: English, one line,
// with the retry when one is told.
QString englishText(const Problem &problem);
const ProblemWords &englishWords();

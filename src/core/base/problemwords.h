#pragma once

#include "base/problem.h"

#include <QString>
#include <initializer_list>

// The words of one language for the core's problems, which a front end keeps
// at its edge (the service's English, the window's German). Each text names
// what it shows in braces, filled from the problem: {endpoint}, {name},
// {code}, {mode} (the code as a file mode, 640), {detail}, and {cause}, the
// cause's own words.
struct ProblemWords
{
    struct ForKind
    {
        Problem::Kind kind;
        const char *text;
    };
    struct ForCause
    {
        Problem::Cause cause;
        const char *text;
    };
    struct ForCode
    {
        int code;
        const char *text;
    };

    std::initializer_list<ForKind> kinds;
    std::initializer_list<ForCause> causes;
    // A system error by its errno; any other shows its {detail}.
    std::initializer_list<ForCode> systemErrors;
    // A broker's refusal by its CONNACK code, and for any other {code}.
    std::initializer_list<ForCode> refusals;
    const char *otherRefusal;
    // A problem with a retry: {text} and {seconds}.
    const char *retry;
};

// The problem in `words`; empty where they have no text for its kind.
QString wordProblem(const Problem &problem, const ProblemWords &words);
// Whether `words` have a text for every kind and cause there is.
bool wordsComplete(const ProblemWords &words);

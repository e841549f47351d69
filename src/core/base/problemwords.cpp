/*
 * Turns a Problem into text by looking up templates in the caller's ProblemWords and replacing
 * their placeholders. wordProblem fills the text of the kind, puts the words of the cause into it,
 * and wraps the result in the retry text when a retry time is given. wordsComplete checks the
 * tables for gaps, which would otherwise come out as empty text.
 */
#include "base/problemwords.h"

namespace {

template<typename Table, typename Key>
const char *find(const Table &table, Key key)
{
    for (const auto &entry : table) {
        if (entry.kind == key)
            return entry.text;
    }
    return nullptr;
}

template<typename Table>
const char *findCause(const Table &table, Problem::Cause cause)
{
    for (const auto &entry : table) {
        if (entry.cause == cause)
            return entry.text;
    }
    return nullptr;
}

template<typename Table>
const char *findCode(const Table &table, int code)
{
    for (const auto &entry : table) {
        if (entry.code == code)
            return entry.text;
    }
    return nullptr;
}

QString filled(const char *text, const Problem &p)
{
    QString out = QString::fromUtf8(text ? text : "");
    // {cause} last: the words of a cause may hold a brace of their own.
    out.replace(QLatin1String("{endpoint}"), p.endpoint);
    out.replace(QLatin1String("{name}"), p.name);
    out.replace(QLatin1String("{code}"), QString::number(p.code));
    // The code in octal, padded to three digits: 416 gives 640, and 4 gives 004.
    out.replace(QLatin1String("{mode}"), QStringLiteral("%1").arg(p.code, 3, 8, QLatin1Char('0')));
    out.replace(QLatin1String("{detail}"), p.detail);
    return out;
}

QString causeWords(const Problem &p, const ProblemWords &words)
{
    // A cause's text means the cause's own number by {code}, so a copy carries causeCode there:
    // with port 1883 and refusal 5 it shows 5.
    Problem cause = p;
    cause.code = p.causeCode;
    switch (p.cause) {
    case Problem::Cause::SystemError:
        if (const char *text = findCode(words.systemErrors, p.causeCode))
            return filled(text, cause);
        return p.detail;
    case Problem::Cause::Refused:
        if (const char *text = findCode(words.refusals, p.causeCode))
            return filled(text, cause);
        return filled(words.otherRefusal, cause);
    case Problem::Cause::None:
        return {};
    default:
        return filled(findCause(words.causes, p.cause), cause);
    }
}

} // namespace

QString wordProblem(const Problem &problem, const ProblemWords &words)
{
    QString text = filled(find(words.kinds, problem.kind), problem);
    text.replace(QLatin1String("{cause}"), causeWords(problem, words));
    if (problem.retrySeconds < 0)
        return text;
    QString retry = QString::fromUtf8(words.retry);
    // {seconds} is filled before {text}, so a brace inside the problem's own words is not taken
    // for the retry time.
    retry.replace(QLatin1String("{seconds}"), QString::number(problem.retrySeconds));
    return retry.replace(QLatin1String("{text}"), text);
}

bool wordsComplete(const ProblemWords &words)
{
    for (int kind = 0; kind <= int(Problem::Kind::PasswordEmpty); ++kind) {
        if (!find(words.kinds, Problem::Kind(kind)))
            return false;
    }
    // causeWords needs no entry in `causes` for SystemError, Refused and None, so they are left
    // out; a new cause must be added here by hand.
    for (const Problem::Cause cause :
         {Problem::Cause::HostNotFound, Problem::Cause::Tls, Problem::Cause::ClosedByPeer,
          Problem::Cause::PeerSilent, Problem::Cause::ProtocolError, Problem::Cause::LibraryError,
          Problem::Cause::NoAnswer}) {
        if (!findCause(words.causes, cause))
            return false;
    }
    return words.otherRefusal && words.retry;
}

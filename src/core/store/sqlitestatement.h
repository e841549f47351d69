#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <sqlite3.h>

// One prepared statement of SQLite's C API, finalised when it goes. Values
// only ever reach SQL through bind(): no text from outside is ever part of a
// statement.
class SqliteStatement
{
public:
    SqliteStatement(sqlite3 *db, const QByteArray &sql)
    {
        sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &statement, nullptr);
    }
    ~SqliteStatement() { sqlite3_finalize(statement); }
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    bool isValid() const { return statement != nullptr; }

    void bind(int index, qint64 value) { sqlite3_bind_int64(statement, index, value); }
    void bindReal(int index, double value) { sqlite3_bind_double(statement, index, value); }
    void bindNull(int index) { sqlite3_bind_null(statement, index); }
    void bind(int index, std::optional<int> value)
    {
        if (value)
            bind(index, qint64(*value));
        else
            bindNull(index);
    }
    void bind(int index, const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return statement ? sqlite3_step(statement) : SQLITE_ERROR; }
    // Steps through to the end; true when it got there.
    bool run()
    {
        int result;
        while ((result = step()) == SQLITE_ROW) {
        }
        return result == SQLITE_DONE;
    }
    void reset()
    {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }

    bool isNull(int column) const { return sqlite3_column_type(statement, column) == SQLITE_NULL; }
    qint64 integer(int column) const { return sqlite3_column_int64(statement, column); }
    double real(int column) const { return sqlite3_column_double(statement, column); }
    std::optional<int> optionalInt(int column) const
    {
        return isNull(column) ? std::nullopt : std::optional<int>(int(integer(column)));
    }
    QString text(int column) const
    {
        return QString::fromUtf8(
            reinterpret_cast<const char *>(sqlite3_column_text(statement, column)));
    }

private:
    sqlite3_stmt *statement = nullptr;
};

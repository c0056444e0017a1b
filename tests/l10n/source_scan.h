#pragma once

#include <QList>
#include <QString>

namespace doz::test {

// A string literal handed straight to a translation call.
struct TrLiteral {
    QString text;
    int line = 0;
};

// Every call of doz::tr / doz::trf (or a bare tr / trf) in a C++ source whose first argument is made only of
// string literals (adjacent ones joined, escapes decoded, u8/u/U/L/R prefixes and user suffixes allowed,
// optionally inside QStringLiteral or QString::fromUtf8). Calls through another scope (QObject::tr) or on an
// object (obj.tr) and calls whose argument is an expression are left out. Comments are skipped.
QList<TrLiteral> trLiterals(const QString &source);

// One C++ string literal body starting at pos (just after the prefix); pos ends after the closing quote.
// Returns false when the literal is malformed.
bool decodeStringLiteral(const QString &source, qsizetype &pos, bool raw, QString &out);

} // namespace doz::test

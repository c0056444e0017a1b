#pragma once

// Puts a chosen bot command at the start of what the composer holds: a command already standing
// there (with or without "@" and a bot's name) is replaced, its arguments kept.
//
//   const FilledCommand next = fillCommand(field.text(), "/help ");   // "/start arg" -> "/help arg"

#include <QString>

namespace doz {

struct FilledCommand {
    QString text;
    int caret = 0; // a collapsed selection at the text's end
    bool operator==(const FilledCommand &) const = default;
};

// The first index at or after start that is not ASCII white space (codes 9 to 13 and 32).
int _skipSpace(const QString &text, int start);
// The first index at or after start that is not an ASCII letter, digit or "_", looking at no more
// than 64 characters from start.
int _skipName(const QString &text, int start);

FilledCommand fillCommand(const QString &text, const QString &command);

} // namespace doz

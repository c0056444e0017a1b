#pragma once

#include "widgets/controls/text_fields.h"

#include <QString>

namespace doz {

// The number of Unicode code points of a text: a surrogate pair (an emoji outside the Basic
// Multilingual Plane) counts as one.
int codePointCount(const QString &text);
// The first `count` code points of a text (never splits a surrogate pair).
QString firstCodePoints(const QString &text, int count);

// Keeps a text field within a number of code points.
//
//   AppTextField({.inputFormatters = {RuneLimit(140)}, .counterLimit = 140})
//
// A small addition at the limit (a typed character, a surrogate pair, a short composed sequence of
// at most four UTF-16 units) is refused; a larger paste, or a value that was already over the
// limit, keeps the first `limit` code points with the caret at their end.
class RuneLimit {
public:
    explicit RuneLimit(int limit) : _limit(limit) {}
    int limit() const { return _limit; }

    TextEditingValue operator()(const TextEditingValue &before, const TextEditingValue &after) const;

private:
    int _limit;
};

// The counter under such a field: the code points of the text, "/" and the limit ("12/64").
QString runeCount(const QString &text, int limit);

} // namespace doz

#pragma once

// The face the mascot makes while a reply is read: happy when it reports success, sorry when it
// apologises or reports a failure. Vietnamese in the main, so letters written with separate
// combining marks are joined first and phrases match as whole words.

#include <QString>

namespace doz {

enum class MascotMood { neutral, happy, sorry };

// Reads the first 240 code points only; a sorry phrase wins over any happy one.
MascotMood moodOf(const QString &text);

// Whether phrase occurs in text as a whole word (a symbol phrase matches anywhere); with
// checkNegation an occurrence right after "chưa" or "không" does not count.
bool _contains(const QString &text, const QString &phrase, bool checkNegation = false);

// Joins a lowercase Vietnamese vowel and the tone and shape marks behind it into one letter.
QString _composeVi(const QString &text);

} // namespace doz

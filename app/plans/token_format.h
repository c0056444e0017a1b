#pragma once

// Token counts in a few characters, as the job views show them: three significant digits and a
// unit word (a thousand, a million, a billion).

#include <QString>
#include <QtGlobal>

namespace doz {

// Below 1000 the plain count; else three significant digits, halves up, in the unit the rounded
// count reaches. Vietnamese writes a decimal comma and a blank before the unit; other languages
// the point and the unit directly after.
QString tokenText(qint64 count);

} // namespace doz

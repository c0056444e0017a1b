#pragma once

#include <QColor>
#include <QIcon>

namespace doz {

// The few line icons of the sign-in screen, drawn as vectors in one colour.
enum class Glyph { arrowBack, moreDots, mail, lock, eye, eyeOff, warning };

QIcon glyphIcon(Glyph glyph, const QColor &colour, int edge = 20);

} // namespace doz

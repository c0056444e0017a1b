#pragma once

#include <QString>

namespace doz {

// The monospace family of code: the shipped DejaVu Sans Mono, loaded on first use.
QString codeFontFamily();

} // namespace doz

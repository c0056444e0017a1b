#pragma once

// The length of a share-link password as the share-link sheet counts it: code points after
// canonical composition (NFC), so a letter typed precomposed and the same letter typed as a base
// with combining marks count alike. Only the count is normalised; the password is sent as typed.

#include <QString>

namespace doz {

// Code points of the password after NFC, by ICU's normaliser (the one Qt itself links, so it costs
// the start nothing). Plain ASCII is counted as it stands. Never fails: a lone surrogate counts as
// itself, and should ICU refuse the text the code points are counted as typed.
int sharePasswordLength(const QString &password);

} // namespace doz

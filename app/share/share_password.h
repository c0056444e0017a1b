#pragma once

// The length of a share-link password as the share-link sheet counts it: code points after
// canonical composition (NFC), so a letter typed precomposed and the same letter typed as a base
// with combining marks count alike. Only the count is normalised; the password is sent as typed.

#include <QString>

namespace doz {

// Code points of the password after NFC. Plain ASCII is counted as it stands, without the tables;
// the tables are built once, on the first password outside ASCII. Never fails: a code point the
// tables do not know has no mapping and class 0, and a lone surrogate counts as itself.
int sharePasswordLength(const QString &password);

// Whether the composition tables have been built in this process (a password outside ASCII was
// counted); ASCII passwords never build them.
bool sharePasswordTablesBuilt();

} // namespace doz

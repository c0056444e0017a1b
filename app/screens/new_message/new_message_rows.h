#pragma once

// The painted rows of the new-message list: section titles, notes, the search ring, the "Thêm"
// entries and one row per person. Each row is found by its key ("new-contact-<id>", "new-group" …).

#include "widgets/visible_list.h"

#include <QString>

namespace doz {

class NewMessageRow : public VisibleRow {
public:
    explicit NewMessageRow(QString key) : _key(std::move(key)) {}
    QString key() const override { return _key; }
    // What the row says: its title or note, an entry's label, a person's shown name.
    virtual QString text() const = 0;
    // The entry's end text (the invitation link), "" elsewhere.
    virtual QString detail() const { return {}; }

private:
    QString _key;
};

} // namespace doz

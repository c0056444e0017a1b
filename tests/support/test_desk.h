#pragma once

// The desktop as a test arranges it: the window is in use while *active says so, and the
// notifications go to the given lists; what a test leaves unset is the desktop's own.

#include "state/live_events.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace doz::test {

class TestDesk : public NoteDesk {
public:
    const bool *active = nullptr;
    QList<MessageNote> *notes = nullptr;
    QStringList *withdrawn = nullptr;

    void notifyMessage(const MessageNote &note) override
    {
        if (notes)
            notes->append(note);
        else
            NoteDesk::notifyMessage(note);
    }
    void withdrawNote(const QString &id) override
    {
        if (withdrawn)
            withdrawn->append(id);
        else
            NoteDesk::withdrawNote(id);
    }
    bool pageActive() const override { return active ? *active : NoteDesk::pageActive(); }
};

} // namespace doz::test

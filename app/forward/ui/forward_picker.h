#pragma once

// The forward target picker: where selected messages go. The Saved chat (when offered), then the
// person chats and the groups of the chat list, found by name or "@" username; the candidates are
// computed afresh from the state on every rebuild. The picker sends nothing.
//
// Keys: "forward-picker", "forward-back", "forward-title", "forward-search", "forward-list" (rows
// "forward-target-saved", "forward-target-<id>", "forward-target-group-<id>"), "forward-empty".

#include "models/chat_summary.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;

namespace doz {

class AppState;
class AppTextField;
class VisibleListView;

// Shows the picker as a panel; the picked chat id, none when it closed without a pick.
QCoro::Task<std::optional<qint64>> pickForwardTarget(QWidget *context, AppState &state, bool offerSaved);

struct ForwardCandidate {
    enum class Kind { saved, person, group };
    Kind kind = Kind::person;
    BotInfo chat;
    QString key() const;
};

class ForwardPickerScreen : public QWidget {
    Q_OBJECT
public:
    ForwardPickerScreen(AppState &state, bool inPanel, bool offerSaved, QWidget *parent = nullptr);

    // The search text trimmed, its first "@" removed, in lower case.
    QString query() const;
    static QString queryOf(const QString &text);
    // Saved, then people, then groups, from the state as it is now.
    QList<ForwardCandidate> candidates() const;
    // The rows shown since the last rebuild.
    const QList<ForwardCandidate> &rows() const { return _rows; }
    VisibleListView *list() const { return _list; }
    // The note shown in place of an empty list ("" when the list has rows).
    QString emptyNote() const;

    // Tells the chosen chat (picked), then closes the panel.
    void _pick(qint64 chatId);

signals:
    void picked(qint64 chatId);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void rebuild();
    void updateBackGlyph();

    AppState &_state;
    bool _inPanel;
    bool _offerSaved;
    QList<ForwardCandidate> _rows;
    QWidget *_back;
    AppTextField *_search;
    VisibleListView *_list;
    QLabel *_empty;
};

} // namespace doz

#pragma once

// The chat picker: every chat of the list in its order, filtered by name or username, each row
// chosen or not (at most 200 chosen), chips of the chosen chats above the search field. It works
// on its own copy of the choice and hands it over only with "Xong".
//
// Keys: "picker-back", "picker-done", "picker-count", "picker-chips", "picker-chip-<id>",
// "picker-chip-remove-<id>", "picker-chip-more", "picker-search", "picker-limit",
// "picker-results-caption", "picker-results-note", "picker-list" (rows "picker-chat-<id>").

#include "models/chat_summary.h"

#include <QList>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;
class QScrollArea;

namespace doz {

class AppState;
class AppTextField;
class FlowLayout;
class VisibleListView;

// Shows the picker (a 440 × 620 dialog from 640 px of window width, else a page); the chosen ids
// when the user pressed "Xong", none otherwise.
QCoro::Task<std::optional<QList<qint64>>> pickChats(QWidget *context, AppState &state, QList<qint64> chosen);

class ChatPicker : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxChosen = 200;
    static constexpr int kChips = 20;
    static constexpr int kChipsHeight = 106;

    ChatPicker(AppState &state, QList<qint64> chosen, QWidget *parent = nullptr);

    const QList<qint64> &chosen() const { return _chosen; }
    QString query() const { return _query; }
    const QList<ChatSummary> &rows() const { return _rows; }
    VisibleListView *list() const { return _list; }
    bool isChosen(qint64 chatId) const { return _chosen.contains(chatId); }
    // A row that is not chosen cannot be chosen while 200 are.
    bool rowEnabled(qint64 chatId) const;
    // A tap on the row: takes a chosen chat out, else adds it at the end.
    void toggle(qint64 chatId);
    void setQuery(const QString &text);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();
    void rebuildChips();
    // The chips' band is as high as their rows need, up to its cap (then it scrolls).
    void fitChips();

    AppState &_state;
    QList<qint64> _chosen;
    QString _query;
    QList<ChatSummary> _all;
    QList<ChatSummary> _rows;
    QLabel *_count;
    QScrollArea *_chipsArea;
    QWidget *_chips;
    FlowLayout *_chipFlow;
    AppTextField *_search;
    QLabel *_limit;
    QLabel *_caption;
    QLabel *_note;
    VisibleListView *_list;
};

} // namespace doz

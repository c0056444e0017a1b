#pragma once

// The folder editor: name (up to 20 code points, no tabs or line breaks), emoji from a grid of 40,
// and the folder's chats chosen through the chat picker; saves a new or edited folder through the
// folder state, deletes one after a confirmation, and asks before dropping changes.
//
// Keys: "folder-close", "folder-save", "folder-title", "folder-title-count", "folder-emoji",
// "folder-add-chats", "folder-chats-count", "folder-chat-<id>", "folder-chat-remove-<id>",
// "folder-emoji-grid", "emoji-<emoji>", "emoji-picked-<emoji>", "emoji-none", "folder-delete".

#include "api/api_endpoints.h"
#include "widgets/controls/text_fields.h"

#include <QList>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace doz {

class AppState;
class AppTextField;
class HeaderButton;
class QWidgetPopGuard;

// Shows the editor for the folder (none: a new one with the preselected chats); completes when it
// closes.
QCoro::Task<> openFolderEditor(QWidget *context, AppState &state, std::optional<ChatFolder> folder,
                               QList<qint64> preselect);

class FolderEditScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kNameLimit = 20; // code points
    static constexpr int kGridColumns = 8;

    // The 40 emoji of the grid, in order.
    static const QStringList &emojiChoices();
    // The name field's input rule: no tab, carriage return or line feed, and at most 20 code
    // points (a longer result keeps its first 20 with the caret at the end).
    static TextEditingValue nameRule(const TextEditingValue &before, const TextEditingValue &after);

    FolderEditScreen(AppState &state, std::optional<ChatFolder> folder, QList<qint64> preselect,
                     QWidget *parent = nullptr);
    ~FolderEditScreen() override;

    bool dirty() const;
    bool canSave() const;
    bool saving() const { return _saving; }
    const QList<qint64> &chosen() const { return _chosen; }
    QString emoji() const { return _emoji; }
    AppTextField *titleField() const { return _title; }

    // The actions of the header and the buttons.
    void save();
    void remove();
    void close();
    void pick();
    void toggleEmoji();
    void setEmoji(const QString &emoji);
    void unchoose(qint64 chatId);

protected:
    void showEvent(QShowEvent *event) override;

private:
    friend class QWidgetPopGuard;
    QCoro::Task<> _save(QPointer<FolderEditScreen> self);
    QCoro::Task<> _delete(QPointer<FolderEditScreen> self);
    QCoro::Task<> _close(QPointer<FolderEditScreen> self);
    QCoro::Task<> _pick(QPointer<FolderEditScreen> self);
    void _leave();
    void refresh();
    void rebuildBody();
    QSet<qint64> start() const;

    AppState &_state;
    std::optional<ChatFolder> _folder;
    QSet<qint64> _preselect;
    QSet<qint64> _opened;
    QList<qint64> _chosen;
    QString _emoji;
    bool _saving = false;
    bool _gridOpen = false;
    bool _asking = false;

    HeaderButton *_closeButton;
    HeaderButton *_saveButton;
    AppTextField *_title;
    QLabel *_counter;
    QWidget *_emojiButton;
    QScrollArea *_scroll;
    QWidget *_dynamic;
    QVBoxLayout *_dynamicColumn;
    QWidget *_deleteButton = nullptr;
    QWidgetPopGuard *_popGuard = nullptr;
};

} // namespace doz

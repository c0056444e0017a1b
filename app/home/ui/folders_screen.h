#pragma once

// The folders screen: the account's folders in one grouped card under the fixed "all chats" card,
// a create button (up to 20 folders), row menus (edit, delete), and reordering by each row's
// handle with the pointer. Every change goes through the folder state; the screen keeps nothing.
//
// Keys: "folders-close", "folders-create", "folders-all", "folder-row-<id>", "folder-handle-<id>",
// "folder-row-lifted", "folders-row-edit", "folders-row-delete", "folders-note".

#include "api/api_endpoints.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <functional>

#include <qcoro/qcorotask.h>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace doz {

class AppState;
class MenuController;
class MenuGuard;

// Shows the folders screen (a dialog from 640 px of window width, else a page); completes when
// it closes.
QCoro::Task<> openFoldersPage(QWidget *context, AppState &state);

// Asks "Xoá thư mục “{name}”?"; on a confirmation runs sending (when given) and then deletes the
// folder. True when it was deleted; false when cancelled or refused.
QCoro::Task<bool> confirmDeleteFolder(QWidget *context, AppState &state, ChatFolder folder,
                                      std::function<void()> sending = {});

class FoldersScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr double kDisabledOpacity = 0.45;

    explicit FoldersScreen(AppState &state, QWidget *parent = nullptr);
    ~FoldersScreen() override;

    MenuGuard *guard() const { return _guard; }
    // The ids of the rows in the order shown.
    QList<qint64> rowIds() const;

    // Parts of a row's handle drag, for the rows.
    void dragStart(qint64 folderId, QPoint globalPos);
    void dragMove(QPoint globalPos);
    void dragEnd(bool drop);
    bool dragging() const { return _dragged.has_value(); }
    void openMenu(qint64 folderId, std::optional<QPoint> at);
    void edit(qint64 folderId);

private:
    void rebuild();
    void create();
    int dropIndex(int pointerY) const;

    AppState &_state;
    MenuGuard *_guard;
    QScrollArea *_scroll;
    QWidget *_create;
    QWidget *_cards;
    QVBoxLayout *_cardColumn;
    QLabel *_note;
    QList<QPointer<QWidget>> _rows; // by position
    QHash<qint64, MenuController *> _menus;
    QList<ChatFolder> _shown;
    std::optional<qint64> _dragged;
    int _grabDy = 0; // pointer's distance from the dragged row's top
    QPointer<QWidget> _lifted;
    bool _stale = false; // a change came in while dragging
};

} // namespace doz

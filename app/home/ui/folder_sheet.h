#pragma once

// The sheet of all folders a section shows, opened from the folder strip's more button: a layer
// over the window with a dimmed backdrop and a card at the bottom (height following its content,
// at most three quarters of the window). It lists "Tất cả chat" and the folders in strip order,
// with a check on the selected one; a row selects its folder after the sheet closed, "Sửa" closes
// it and opens the folders screen. It follows every change of the state while open.
//
// Keys: "folder-sheet" (the card), "folder-sheet-edit", "folder-sheet-<id|all>", "folder-sheet-check".

#include "home/home_tabs.h"

#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace doz {

class AppState;

class FolderSheet : public QWidget {
    Q_OBJECT
public:
    static constexpr double kMaxShare = 0.75;
    static constexpr int kMaxWidth = 640;

    // Opens over the window of context; null without a window.
    static FolderSheet *open(QWidget *context, AppState &state, HomeTab tab);
    ~FolderSheet() override;

    QWidget *card() const { return _card; }
    // Closes the sheet, then runs after (when given).
    void close(std::function<void()> after = {});

signals:
    // The edit button closed the sheet to manage the folders.
    void manageRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    FolderSheet(QWidget *window, AppState &state, HomeTab tab);
    void rebuild();
    void place();

    AppState &_state;
    HomeTab _tab;
    QWidget *_card;
    QWidget *_rows;
    QVBoxLayout *_rowColumn;
    bool _closed = false;
};

} // namespace doz

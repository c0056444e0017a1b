#pragma once

// The blocked persons and bots, in the server's order, each with its unblock button; the page
// follows every change of the list.
//
//   co_await openBlocked(this, state);

#include <QWidget>

#include <qcoro/qcorotask.h>

class QVBoxLayout;

namespace doz {

class AppState;

// Opens the page as a panel over the context; completes when it closes.
QCoro::Task<> openBlocked(QWidget *context, AppState &state);

class BlockedScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kAvatar = 40;

    BlockedScreen(AppState &state, bool inPanel = true, QWidget *parent = nullptr);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();

    AppState &_state;
    bool _inPanel;
    QWidget *_back;
    QVBoxLayout *_body;
};

} // namespace doz

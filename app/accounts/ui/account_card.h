#pragma once

#include "accounts/remembered_account.h"

#include <QWidget>

namespace doz {

// One account remembered on this device, as a card: an optional back arrow, the avatar, the
// title and "@username", and the forget button. Holds no state; the screen decides which
// actions it offers. An openable card is tappable as a whole; otherwise it ignores taps.
class DozButton;

class AccountCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinHeight = 72;
    static constexpr double kRadius = 14.0;

    // What the card offers besides forgetting: a tap on the whole card, the back arrow.
    struct Actions {
        bool open = false;
        bool back = false;
    };

    AccountCard(RememberedAccount account, Actions actions, QWidget *parent = nullptr);

    const RememberedAccount &account() const { return _account; }
    bool tappable() const { return _actions.open; }
    // Greys the card's own tap and the back arrow (the screen is busy); the forget button stays.
    void setActionsEnabled(bool enabled);

signals:
    void forgetRequested();
    // The card was tapped (an openable card only); the screen may delete the card.
    void openRequested();
    void backRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    RememberedAccount _account;
    Actions _actions;
    DozButton *_back = nullptr;
    bool _enabled = true;
    bool _hover = false;
    bool _pressed = false;
};

} // namespace doz

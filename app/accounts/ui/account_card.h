#pragma once

#include "accounts/remembered_account.h"

#include <QWidget>

#include <functional>

namespace doz {

// One account remembered on this device, as a card: an optional back arrow, the avatar, the
// title and "@username", and the forget button. Holds no state; the screen decides which
// actions it gets. With an open action the whole card is tappable; without one it ignores taps.
class DozButton;

class AccountCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinHeight = 72;
    static constexpr double kRadius = 14.0;

    AccountCard(RememberedAccount account, std::function<void()> onForget, std::function<void()> onOpen = {},
                std::function<void()> onBack = {}, QWidget *parent = nullptr);

    const RememberedAccount &account() const { return _account; }
    bool tappable() const { return bool(_onOpen); }
    // Greys the card's own tap and the back arrow (the screen is busy); the forget button stays.
    void setActionsEnabled(bool enabled);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    RememberedAccount _account;
    std::function<void()> _onForget;
    std::function<void()> _onOpen;
    std::function<void()> _onBack;
    DozButton *_back = nullptr;
    bool _enabled = true;
    bool _hover = false;
    bool _pressed = false;
};

} // namespace doz

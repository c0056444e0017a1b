#pragma once

// The views of in-chat find: the field that takes the top bar's place, the bar with the count, the
// note and the arrows under the message list, and the guard that makes Back close the find first.
//
// Keys: "chat-find-close", "chat-find-field" (the editor), "chat-find-clear"; "chat-find-bar",
// "chat-find-progress", "chat-find-count", "chat-find-note", "chat-find-older", "chat-find-newer".

#include "widgets/controls/swipe_route.h"

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;

namespace doz {

class AppTextField;
class ChatFindController;
class PacedLoop;
enum class SearchIcon;

// The back arrow, the rounded field with its search icon and, while there is text, the clear
// button. Enter steps to the older hit, Shift+Enter to the newer one.
class ChatFindField : public QWidget {
    Q_OBJECT
public:
    ChatFindField(ChatFindController *controller, int height, QWidget *parent = nullptr);

    QLineEdit *editor() const;

signals:
    // The back arrow: the find should close.
    void closeRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _key(QKeyEvent *event, bool &consumed);

    QPointer<ChatFindController> _controller;
    AppTextField *_field;
    QWidget *_round;
    QAbstractButton *_clear;
};

// A line icon as a button; disabled, it is drawn in the muted colour at 45 %.
class FindIconButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr double kDisabledOpacity = 0.45;
    FindIconButton(SearchIcon icon, const QString &tooltip, const QString &key, QWidget *parent = nullptr);
    // How strongly the icon is drawn now.
    double iconOpacity() const { return isEnabled() ? 1.0 : kDisabledOpacity; }
    QSize sizeHint() const override { return {36, 36}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    SearchIcon _icon;
};

// "3/120+ · kết quả": the number bold in the text colour once the total is known, muted before.
class FindCountLine : public QWidget {
    Q_OBJECT
public:
    explicit FindCountLine(QWidget *parent = nullptr);
    void set(const QString &number, bool known, bool withTail);
    QString text() const;
    bool known() const { return _known; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _number;
    QString _tail;
    bool _known = false;
};

class ChatFindBar : public QWidget {
    Q_OBJECT
public:
    explicit ChatFindBar(ChatFindController *controller, QWidget *parent = nullptr);
    ~ChatFindBar() override;

private:
    void _rebuild();

    QPointer<ChatFindController> _controller;
    QWidget *_progress;
    FindCountLine *_count;
    QLabel *_note;
    FindIconButton *_older;
    FindIconButton *_newer;
};

// While it lives, Back on the screen it wraps closes the find (backTaken) instead of leaving the chat.
class ChatFindBack : public BackHistoryScope {
    Q_OBJECT
public:
    explicit ChatFindBack(QWidget *child) : BackHistoryScope(child, true) {}
};

} // namespace doz

#pragma once

// The notice under a person chat's top bars while the other side is not in the user's contacts,
// with buttons to add, block or report the person; and the add action behind it.

#include "models/chat_summary.h"

#include <QAbstractButton>
#include <QList>
#include <QSize>
#include <QPointer>
#include <QWidget>

#include <functional>

#include <qcoro/qcorotask.h>

class QLabel;

namespace doz {

class AppState;

// Shows nothing (hidden, of size zero) for a contact or a person not marked as stranger;
// otherwise the box "stranger-bar" with the notice and the buttons "stranger-add",
// "stranger-block" and "stranger-report", which share the row's width in proportion to the
// user-perceived characters of their labels plus 6.
class StrangerBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPadX = 14;
    static constexpr int kPadY = 10;
    static constexpr int kButtonGap = 6;
    static constexpr int kButtonHeight = 34;

    explicit StrangerBar(const PersonInfo &person, QWidget *parent = nullptr);

    void setPerson(const PersonInfo &person);
    bool showing() const { return _showing; }
    static bool wanted(const PersonInfo &person) { return person.stranger && !person.contact; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

signals:
    void addRequested();
    void blockRequested();
    void reportRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void rebuild();
    void place();

    PersonInfo _person;
    bool _showing = false;
    QLabel *_note = nullptr;
    QList<QAbstractButton *> _buttons;
};

// User-perceived characters (grapheme clusters) of a text.
int graphemeCount(const QString &text);

// The conversation's add-contact action: stores the chat's person as a contact, then, while
// context still exists, toasts "Đã thêm {name} vào liên hệ"; a server error toasts its message as
// a warning, any other failure "Không kết nối được máy chủ.".
QCoro::Task<> addContactFlow(QPointer<QWidget> context, AppState &state, qint64 chatId, QString name);

} // namespace doz

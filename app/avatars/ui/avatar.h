#pragma once

// The one round avatar of a person, bot or group: its picture when it has one that loads, else a
// coloured letter tile (people and bots) or the group tile (groups). Named "avatar-" + id + "-" +
// the shown key; while the letter tile shows, a child named "avatar-letter-" + id marks it. Hidden
// from accessibility (the text beside it names the account) and transparent for the mouse (the
// row or card under it takes the clicks).
//
//   auto *avatar = new Avatar(chat.id, chat.title, chat.avatar, 44, chat.isGroup, true, this);

#include "avatars/ui/avatar_paint.h"

#include <QWidget>

#include <optional>

namespace doz {

struct Account;

class Avatar : public QWidget {
    Q_OBJECT
public:
    Avatar(qint64 id, const QString &name, const QString &key, double size, bool group = false, bool follow = true,
           QWidget *parent = nullptr);

    const AvatarSpec &spec() const { return _spec; }
    // The account shown changed (a screen rebuilt with new data).
    void setSpec(const AvatarSpec &spec);
    double diameter() const { return _size; }
    // The diameter in logical pixels; the widget's fixed size follows.
    void setDiameter(double size);

    QString shownKey() const { return _face.shownKey; }
    AvatarFace::Kind face() const { return _face.kind; }
    // The picture asked for (0 while no key shows) and its decoded edge in device pixels.
    int variant() const { return _face.variant; }
    int decodedPixels() const { return _face.pixels; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void refresh();

    AvatarSpec _spec;
    double _size;
    double _ratio = 0;
    AvatarFace _face;
    QWidget *_letter;
    bool _refreshQueued = false;
};

// The signed-in account's avatar (0 and empty texts when signed out), following the book.
class AccountAvatar : public Avatar {
    Q_OBJECT
public:
    AccountAvatar(const std::optional<Account> &user, double size, QWidget *parent = nullptr);
};

} // namespace doz

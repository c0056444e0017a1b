#pragma once

// The small shared views of the Saved chat (the chat whose id is the account's own): whether a
// search names it, its second line, byte sizes as text, its avatar, the card an empty Saved chat
// shows, and the line above a kept message that names where it came from.

#include "api/api_endpoints.h"
#include "models/message_refs.h"

#include <QRectF>
#include <QWidget>

#include <functional>
#include <optional>

class QPainter;

namespace doz {

struct Account;
struct SavedInfo;
struct DozPalette;

// Whether the query names the Saved chat: one of its names ("tin nhan luu tru", "saved", "ghi chu",
// …), the account's username with or without "@", or its display name begins with the query, case
// and accents aside. Nothing matches while signed out or for a blank query.
bool savedMatches(const QString &query, const std::optional<Account> &account);
// The query's form for that test: trimmed, each word character folded, everything else kept.
QString savedPrefix(const QString &text);

// "{n} tin · {size}", or the hint when there is no summary or it counts no message.
QString savedSubtitle(const std::optional<SavedInfo> &info);

// A byte count as "0 B", "1.5 KB", "10 MB", "1 GB": one decimal with ".", a final ".0" dropped.
QString sizeLabel(qint64 bytes);

// The Saved chat's avatar: an accent disc with a bookmark of half its size.
void paintSavedAvatar(QPainter &painter, const QRectF &rect, const DozPalette &palette);

class SavedAvatar : public QWidget {
public:
    explicit SavedAvatar(double size, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The Saved chat as a result row of the home search ("search-saved" by default).
class SavedSearchTile : public QWidget {
    Q_OBJECT
public:
    explicit SavedSearchTile(const std::optional<SavedInfo> &info, QWidget *parent = nullptr);

signals:
    void tapped();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
};

// What an empty Saved chat shows in place of its messages: a card with the avatar, the title and
// four hints.
class SavedEmptyCard : public QWidget {
public:
    explicit SavedEmptyCard(QWidget *parent = nullptr);

    static constexpr int kMaxCardWidth = 430;
};

// The line above a kept message that names its source: "Từ {name}", or "Từ anh/chị · {group}" for
// the user's own message in a group; a deleted source is named "Tài khoản đã xoá".
QString savedFromText(const SavedFrom &from);

} // namespace doz

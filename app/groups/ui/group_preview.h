#pragma once

// The preview of a group found before joining it: a dialog over the window ("group-preview") with
// the group's avatar and title, its public name, member count, bots and about text, and the
// buttons "Đóng" ("group-close") and "Mở nhóm" or "Tham gia" ("group-join"). The home search, an
// invite and a tapped @name call it between finding a group and opening its chat.

#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

class QWidget;

namespace doz {

class AppState;
struct BotInfo;
struct GroupPreview;

// Shows the preview over the window of context. On "Mở nhóm" for a group the book holds, that
// group; else on "Mở nhóm" or "Tham gia" the group joined with the invite code and the preview's
// public name. None when the dialog is closed, the context goes away or the join is refused (its
// text shows as a toast). Never throws an ApiException.
QCoro::Task<std::optional<BotInfo>> previewGroup(QWidget *context, AppState &state, GroupPreview preview,
                                                 QString invite = {});

// The preview's lines under its title, top to bottom: "@" + public name, the member count, the
// bots, the about text, each only when it has something to say (the member count always).
QStringList groupPreviewLines(const GroupPreview &preview);

} // namespace doz

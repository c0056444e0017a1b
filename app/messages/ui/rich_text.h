#pragma once

// The small markup of message text, read into what a painted row shows: fenced code blocks (the
// first 30, each with its label), headings, inline code, bold, labelled links and bare addresses,
// and, when the conversation offers them, @mentions and /commands. Links that may not be what they
// seem (hidden or direction-changing characters, a label other than the address) ask before they
// open; in a paragraph that changes direction, links and tokens keep their own direction between
// isolates. The menus of links and tokens live here too.
//
//   const RichText rich = richText(text, &tokens); // null tokens: mentions and commands stay plain
//   rich.shown   the text as it reads: its blocks joined by line feeds, marks taken out
//   rich.marks   bold, inline code, headings and code blocks, as runs of shown
//   rich.spans   links, mentions and commands, as runs of shown

#include <QList>
#include <QPoint>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QRegularExpression;
class QWidget;

namespace doz {

// A marked run of the shown text.
struct RichMark {
    enum class Kind { bold, code, heading, block };
    Kind kind = Kind::bold;
    int start = 0;
    int length = 0;
    int heading = 0; // a heading's level, 1 to 6
    QString label;   // a code block's label
    QString code;    // a code block's code (what its copy mark copies)
    bool operator==(const RichMark &) const = default;
};

// A run of the shown text that takes taps.
struct RichSpan {
    enum class Kind { link, mention, command };
    Kind kind = Kind::link;
    int start = 0;
    int length = 0;
    // The link's address, the mention's name (no "@"), or the text the command sends.
    QString target;
    // The token as written ("@name", the whole command), or the link's address: what copying takes.
    QString written;
    bool asks = false;     // a link that asks before it opens
    bool directed = false; // its paragraph holds a direction control
    bool operator==(const RichSpan &) const = default;
};

struct RichText {
    QString shown;
    QList<RichMark> marks; // by start
    QList<RichSpan> spans; // by start
};

// What the conversation answers for the /commands of a message.
class RichTokens {
public:
    virtual ~RichTokens();
    // The text a command sends (name without "/", bot name or none); none leaves it plain.
    virtual std::optional<QString> commandFor(const QString &command, const std::optional<QString> &bot) const = 0;
};

// Reads a message's text (or one piece of a long one). At most 1000 headings and marks are read;
// the rest stays plain, marks and all.
RichText richText(const QString &text, const RichTokens *tokens);

// The /commands a text may hold, as name and bot, so their answers can be asked before it is read.
struct RichCommand {
    QString command;
    std::optional<QString> bot;
    // "name" or "name@bot".
    QString key() const;
    bool operator==(const RichCommand &) const = default;
};
QList<RichCommand> richCommands(const QString &text);

// The inline pattern in force: with tokens, marks and @mentions and /commands; without, marks only.
const QRegularExpression &messageMarks(bool tokens);

// Asks "Mở liên kết này?" with the address as shown (and why it may not be what it seems), then
// opens the real address when the user agrees. directed: the text around the link changes direction.
QCoro::Task<> openLinkAsked(QPointer<QWidget> context, QString address, bool directed = false);

// The link menu at a screen position: "Sao chép liên kết" and "Mở liên kết".
void showLinkMenu(QWidget *context, QPoint globalPosition, const QString &address, std::function<void()> open);
// The menu of a mention ("Mở cuộc trò chuyện", "Sao chép tên") or a command ("Gửi lệnh", "Sao
// chép lệnh"); copying takes the token as written.
void showTokenMenu(QWidget *context, QPoint globalPosition, const QString &written, bool mention,
                   std::function<void()> open);

} // namespace doz

#pragma once

// Painted message rows through the real row painter: a signed-in state with a bot chat, a person
// chat and a group, a shown viewport the painter draws for, row actions that record what the
// screen was asked, and helpers to build a row, read its element and tap its parts.

#include "appearance/doz_palette.h"
#include "parts/ui/conversation_parts.h"
#include "messages/ui/message_row_actions.h"
#include "messages/ui/message_row_element.h"
#include "messages/ui/message_row_elements.h"
#include "l10n/l10n.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/state_harness.h"
#include "support/test_helpers.h"
#include "widgets/controls/dialogs.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTest>

#include "support/chat_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace doz::test {

constexpr qint64 kRowSelf = 1;
constexpr qint64 kRowBot = 11;
constexpr qint64 kRowPerson = 21;
constexpr qint64 kRowGroup = -kGroupIdBase - 5;

// What the screen was asked by the rows.
class RecordedRowActions : public RowActions {
public:
    bool offers(Action action) const override { return !refused.contains(action); }
    void jumpTo(qint64 id) override { jumps.append(id); }
    void reply(const ChatMessage &m) override { calls << QStringLiteral("reply %1").arg(m.id); }
    void edit(const ChatMessage &m) override { calls << QStringLiteral("edit %1").arg(m.id); }
    void select(const QList<qint64> &, qint64, int) override { calls << QStringLiteral("select"); }
    void remove(const QList<ChatMessage> &) override { calls << QStringLiteral("delete"); }
    QCoro::Task<> save(QList<ChatMessage>) override
    {
        calls << QStringLiteral("save");
        co_return;
    }
    void pin(const ChatMessage &) override { calls << QStringLiteral("pin"); }
    void unpin(qint64) override { calls << QStringLiteral("unpin"); }
    void remember(const ChatMessage &, bool on) override { calls << QStringLiteral("remember %1").arg(on); }
    void openSource(const SavedFrom &from) override { sources.append(from); }
    std::optional<QString> picked(qint64) const override { return pickedData; }
    std::optional<FindHighlight> lightFor(const QList<ChatMessage> &) const override { return light; }
    void choose(const ChatMessage &message, const ChatButton &button) override
    {
        choices.append({message.id, button.callbackData.value_or(QString())});
    }
    bool canPin() const override { return true; }
    std::optional<PinEntry> pinnedIn(const QList<ChatMessage> &) const override { return pinned; }
    bool rememberApplies() const override { return true; }
    QString selectionStamp() const override { return selecting ? QStringLiteral("|selecting") : QString(); }
    std::optional<SelectionLook> selectionLook(qint64, const QList<qint64> &) const override
    {
        return selecting ? std::optional(SelectionLook{}) : std::nullopt;
    }
    void mention(const QString &name) override
    {
        mentions.append(name);
        if (mentioned)
            mentioned(name);
    }
    // With answers, a command sends "sent:" and its name; the screen is asked "name|bot".
    std::optional<QString> commandFor(const ChatMessage &, const QString &command,
                                      const std::optional<QString> &bot) override
    {
        asked.append(command + u'|' + bot.value_or(QStringLiteral("-")));
        return answersCommands ? std::optional<QString>(QStringLiteral("sent:") + command) : std::nullopt;
    }
    void send(const QString &text) override { sent.append(text); }

    QSet<Action> refused;
    QStringList calls;
    QList<qint64> jumps;
    QList<SavedFrom> sources;
    std::optional<QString> pickedData;
    QList<std::pair<qint64, QString>> choices;
    std::optional<PinEntry> pinned;
    std::optional<FindHighlight> light;
    bool selecting = false;
    bool answersCommands = false;
    QStringList mentions, asked, sent;
    std::function<void(const QString &)> mentioned;
};

// The widget the painters draw for: it paints what paintRows draws, as the list's viewport does.
class RowViewport : public QWidget {
public:
    std::function<void(QPainter &)> paintRows;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        if (paintRows)
            paintRows(painter);
    }
};

class RowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        state->setUser(account(kRowSelf));
        state->chatsState().setChats({fixtureChat(kRowBot, "Alpha", false), fixtureChat(kRowPerson, "An", true),
                                      fixtureChat(kRowGroup, "Đọc sách", false, true)});
    }
    void TearDown() override
    {
        painters.clear();
        viewport.reset();
        TopNotice::clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        setAppLanguage(QStringLiteral("vi"));
        DozPalette::setCurrent(DozPalette::dark());
    }

    // The shown widget the painters draw for.
    RowViewport &shownViewport()
    {
        if (!viewport) {
            viewport = std::make_unique<RowViewport>();
            viewport->resize(560, 700);
            viewport->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(viewport.get()));
        }
        return *viewport;
    }

    // The painter of a chat, made on first use.
    ElementRowPainter &painterOf(qint64 chatId)
    {
        auto &painter = painters[chatId];
        if (!painter) {
            painter = std::make_unique<ElementRowPainter>(*state, chatId, &shownViewport());
            painter->setActions(actions);
            painter->setRowParts(conversation.rows);
        }
        return *painter;
    }

    // A row of these messages (one segment of a long one when count > 1), built and laid out at
    // the width; the painter keeps it until the next call for the chat.
    const MessageElement &show(const QList<ChatMessage> &messages, int width = 500, int segment = 0, int count = 1)
    {
        MessageRow row;
        row.messages = messages;
        row.segment = segment;
        row.segmentCount = count;
        shown = row;
        shownWidth = width;
        ElementRowPainter &painter = painterOf(messages.first().botId);
        shownRows = {row};
        painter.rowsChanged(shownRows, lookups);
        painter.released(row.key());
        painter.heightOf(row, width);
        return *painter.elementOf(row.key());
    }

    // A left tap on the centre of a part of the row last shown.
    bool tap(RowHit::Part part, int index = 0)
    {
        ElementRowPainter &painter = painterOf(shown.messages.first().botId);
        const QRect box = painter.elementOf(shown.key())->partRect(part, index);
        EXPECT_FALSE(box.isEmpty()) << partName(part).toStdString();
        return painter.tap(shown, box.center(), Qt::LeftButton);
    }

    // The row last shown, painted on its own.
    QImage paintShown(const DozPalette &palette)
    {
        ElementRowPainter &painter = painterOf(shown.messages.first().botId);
        const MessageElement &element = *painter.elementOf(shown.key());
        QImage image(shownWidth, element.height(), QImage::Format_ARGB32);
        image.fill(QColor::fromRgba(palette.chatBack));
        QPainter p(&image);
        RowPaint paint;
        paint.palette = &palette;
        painter.paint(p, QRect(0, 0, image.width(), image.height()), shown, paint);
        return image;
    }

    struct Lookups : MessageRowPainter::RowLookups {
        const QList<MessageRow> *rows = nullptr;
        QList<qint64> unitOf(const MessageRow &row) const override
        {
            QList<qint64> ids;
            for (const ChatMessage &m : row.messages)
                ids.append(m.id);
            return ids;
        }
        bool isStart(const MessageRow &) const override { return false; }
        int positionOf(const QString &key) const override
        {
            for (int i = 0; rows && i < rows->size(); ++i)
                if ((*rows)[i].key() == key)
                    return i;
            return -1;
        }
        std::optional<double> vanishingOf(qint64) const override { return std::nullopt; }
    };

    StateParts parts;
    std::unique_ptr<AppState> &state = parts.state;
    std::shared_ptr<RecordedRowActions> actions = std::make_shared<RecordedRowActions>();
    // What features add to the rows; a test adds its parts before its first row.
    ConversationParts conversation;
    std::unique_ptr<RowViewport> viewport;
    std::map<qint64, std::unique_ptr<ElementRowPainter>> painters;
    QList<MessageRow> shownRows;
    Lookups lookups = [this] {
        Lookups l;
        l.rows = &shownRows;
        return l;
    }();
    MessageRow shown;
    int shownWidth = 500;
};

} // namespace doz::test

// The person-chat delete confirmation: its two choices are palette radio rows that sit below the
// explanation, one under the other, inside the card, whatever the explanation's length.
#include "appearance/doz_palette.h"
#include "controls/fixture.h"
#include "conversation/ui/delete_actions.h"
#include "support/test_helpers.h"
#include "widgets/controls/buttons.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace doz::test {
namespace {

class DeleteChoicesTest : public WindowTest {
protected:
    // The window goes first, so the dark palette is restored with no dialog left to follow the
    // change.
    void TearDown() override
    {
        WindowTest::TearDown();
        DozPalette::setCurrent(DozPalette::dark());
    }
    // Skips dialogs that already have an answer: the one from the previous palette's round may
    // still be a child of the window.
    ConfirmDialog *dialog() const
    {
        for (ConfirmDialog *d : window->findChildren<ConfirmDialog *>())
            if (!d->hasAnswered())
                return d;
        return nullptr;
    }
    // The rectangle of a part in the card's coordinates.
    static QRect inCard(const QWidget *part, const QWidget *card)
    {
        return QRect(part->mapTo(card, QPoint(0, 0)), part->size());
    }
};

TEST_F(DeleteChoicesTest, ChoicesAreRadioRowsBelowTheExplanationAndInsideTheCard)
{
    const QString folder = QStringLiteral(DOZ_BINARY_DIR "/review/delete");
    // QPixmap::save doesn't create folders, so the path has to exist before the pictures are
    // written.
    QDir().mkpath(folder);
    for (const DozPalette *palette : {&DozPalette::dark(), &DozPalette::light()}) {
        DozPalette::setCurrent(*palette);
        window->resize(640, 560);
        // The task is kept while the dialog is open and is awaited only after the OK button has
        // been clicked.
        auto asked = confirmPersonDelete(window.get(), QStringLiteral("Nguyễn Thị Minh Khai"), "Xoá 1 tin?");
        ASSERT_TRUE(spinUntil([&] { return dialog() != nullptr; }));
        ConfirmDialog *shown = dialog();
        QWidget *card = shown->card();
        auto *message = shown->findChild<QLabel *>(QStringLiteral("confirm-message"));
        auto *both = shown->findChild<RadioRow *>(QStringLiteral("delete-for-both"));
        auto *me = shown->findChild<RadioRow *>(QStringLiteral("delete-for-me"));
        ASSERT_TRUE(message && both && me);
        auto *ok = shown->findChild<QPushButton *>(QStringLiteral("confirm-ok"));
        ASSERT_NE(ok, nullptr);
        // Both explanations: the longer one first, then the shorter one after choosing "me".
        for (RadioRow *choice : {both, me}) {
            // Choosing a row changes the explanation and with it the heights, so the event loop
            // runs before the positions are measured.
            choice->click();
            spinOnce();
            const QRect text = inCard(message, card);
            const QRect first = inCard(both, card);
            const QRect second = inCard(me, card);
            // QRect::bottom() is the last pixel row inside the rectangle: a 20 px part that starts
            // at 0 ends at 19, and the next can start at 20.
            EXPECT_LE(text.bottom(), first.top()) << choice->objectName().toStdString();
            EXPECT_LE(first.bottom(), second.top());
            EXPECT_LE(second.bottom(), inCard(ok, card).top());
            EXPECT_TRUE(card->rect().contains(second)) << second.bottom() << " " << card->height();
            // The row must not be squeezed below the width that its own text asks for.
            EXPECT_GE(first.width(), both->sizeHint().width());
        }
        shown->grab().save(
            QStringLiteral("%1/person-delete-%2.png").arg(folder, palette->isLight() ? "light" : "dark"));
        shown->findChild<QPushButton *>(QStringLiteral("confirm-ok"))->click();
        // "Me" was the last row clicked, so the answer is false. The optional holds a value
        // because the dialog was confirmed.
        EXPECT_EQ(await(std::move(asked)), std::optional<bool>(false));
    }
}

} // namespace
} // namespace doz::test

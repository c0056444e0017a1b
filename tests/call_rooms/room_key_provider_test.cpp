/*
 * Checks which key index RoomKeyProvider reports: for the device's own identity it follows the
 * committed epoch at the moment of asking, for another member it is what the wrapped provider
 * holds. A recording provider sits inside, and a captured variable plays the committed epoch.
 */
#include "call_rooms/media_room_client.h"
#include "call_rooms/room_key_provider.h"

#include <QMap>
#include <QString>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

using namespace doz;

namespace {

const QString kSelf = QStringLiteral("p_00000000000000dd");
const QString kBob = QStringLiteral("p_00000000000000bb");

// Records the slot of every key set, the way the media-room client's own provider does.
class RecordingProvider : public FrameKeyProvider {
public:
    QCoro::Task<void> setKey(QString identity, int index, QString) override
    {
        latest.insert(identity, index);
        co_return;
    }
    int getLatestIndex(const QString &identity) const override { return latest.value(identity, 0); }
    int currentIndex() const override { return current; }
    void setCurrentIndex(int index) override { current = index; }

    QMap<QString, int> latest;
    int current = 0;
};

} // namespace

TEST(RoomKeyProvider, OwnLatestIndexFollowsTheCommittedEpoch)
{
    std::int64_t committed = 0;
    auto inner = std::make_unique<RecordingProvider>();
    auto *recording = inner.get();
    RoomKeyProvider provider(std::move(inner), kSelf, [&] { return committed; });
    provider.setKey(kSelf, 9, QStringLiteral("a2V5"));
    provider.setKey(kBob, 7, QStringLiteral("a2V5"));
    EXPECT_EQ(recording->latest.value(kSelf), 9);

    // Slot 9 was the last one set for this identity, yet 0 is reported while nothing is committed.
    EXPECT_EQ(provider.getLatestIndex(kSelf), 0);
    // The slot wraps at 16: epoch 17 gives 17 - 16 = 1, and epoch 16 gives 0.
    committed = 17;
    EXPECT_EQ(provider.getLatestIndex(kSelf), 1);
    committed = 16;
    EXPECT_EQ(provider.getLatestIndex(kSelf), 0);
    EXPECT_EQ(provider.getLatestIndex(kBob), 7);
}

// The media-room library opened as the program opens it at the first room join: from the program's
// folder, once, and only when GStreamer has every feature the room's media needs.

#include "call_rooms/media_room_client.h"
#include "call_rooms/media_room_unit.h"
#include "media/gst/gst_runtime.h"
#include "support/test_helpers.h"

#include <QString>
#include <QTemporaryDir>

#include <gst/gst.h>

#include <gtest/gtest.h>

#include <memory>

namespace doz {
namespace {

using test::await;

const QString kProgramFolder = QStringLiteral(DOZ_BINARY_DIR "/host");

class MediaRoomLibraryTest : public ::testing::Test {
protected:
    ~MediaRoomLibraryTest() override { installMediaRoomUnit({}); }
};

TEST_F(MediaRoomLibraryTest, TheProgramsLibraryGivesOneClientForTheProcess)
{
    installMediaRoomUnit(mediaRoomLibrary(kProgramFolder));
    const std::shared_ptr<MediaRoomClient> client = await(loadMediaRoomUnit());
    ASSERT_TRUE(client);
    EXPECT_EQ(await(loadMediaRoomUnit()), client);
    EXPECT_TRUE(client->makeRoom(MediaRoomOptions{}));
}

TEST_F(MediaRoomLibraryTest, AMissingFileOrARegistryWithoutWebrtcbinIsNoClient)
{
    QTemporaryDir empty;
    installMediaRoomUnit(mediaRoomLibrary(empty.path()));
    EXPECT_THROW(await(loadMediaRoomUnit()), MediaRoomUnitMissing);

    ensureGstreamer();
    GstRegistry *registry = gst_registry_get();
    GstPluginFeature *webrtcbin = gst_registry_find_feature(registry, "webrtcbin", GST_TYPE_ELEMENT_FACTORY);
    ASSERT_TRUE(webrtcbin);
    gst_registry_remove_feature(registry, webrtcbin);
    installMediaRoomUnit(mediaRoomLibrary(kProgramFolder));
    EXPECT_THROW(await(loadMediaRoomUnit()), MediaRoomUnitMissing);
    gst_registry_add_feature(registry, webrtcbin);
    gst_object_unref(webrtcbin);
    // With the feature back, the next join loads it: a failed load is not kept.
    EXPECT_TRUE(await(loadMediaRoomUnit()));
}

} // namespace
} // namespace doz

/*
 * Checks how a source picture is scaled into an output of another shape: aspect ratio kept, bars
 * split evenly, offsets and sizes even.
 */
#include <gtest/gtest.h>

#include "media/PictureFit.h"

namespace {

TEST(PictureFit, ScalesToFitCentredWithEvenEdges) {
    struct Case {
        const char* name;
        int32_t sourceWidth, sourceHeight, width, height;
        PictureArea area;
    };
    // Portrait: 1080 * 720 / 1280 = 607.5 becomes 608, leaving (1920 - 608) / 2 = 656 on the left.
    // In the last row the centred offset would be 959, so it drops to the even 958.
    const Case cases[] = {
        {"same shape", 3840, 2160, 1920, 1080, {0, 0, 1920, 1080}},
        {"portrait output", 720, 1280, 1920, 1080, {656, 0, 608, 1080}},
        {"4:3 monitor", 1024, 768, 1920, 1080, {240, 0, 1440, 1080}},
        {"ultrawide", 3440, 1440, 1920, 1080, {0, 138, 1920, 804}},
        {"landscape in a portrait stream", 1920, 1080, 720, 1280, {0, 438, 720, 404}},
        {"1366x768: a sliver is stretched away", 1366, 768, 1920, 1080, {0, 0, 1920, 1080}},
        {"no source size", 0, 0, 1920, 1080, {0, 0, 1920, 1080}},
        {"a tall sliver keeps two pixels", 1, 10000, 1920, 1080, {958, 0, 2, 1080}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PictureArea area = fitPicture(c.sourceWidth, c.sourceHeight, c.width, c.height);
        EXPECT_EQ(area, c.area) << area.x << "," << area.y << " " << area.width << "x"
                                << area.height;
    }
}

}  // namespace

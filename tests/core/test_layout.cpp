#include <gtest/gtest.h>

#include "marendo/layout.hpp"

namespace marendo::layout {
namespace {

struct FactorCase {
    int image_height;
    int target_height;
    int factor;
};

TEST(LogoSubsampleFactor, RoundsHalvesToEvenAboveOneAndAHalfTimes) {
    const FactorCase cases[] = {
        {48, 52, 1},   // smaller than the target
        {52, 52, 1},   // exactly the target
        {78, 52, 1},   // exactly 1.5 times: left alone
        {79, 52, 2},   // just above 1.5 times: ratio 1.52 rounds to 2
        {104, 52, 2},  // exactly twice
        {130, 52, 2},  // ratio 2.5: half goes to even 2
        {131, 52, 3},  // ratio just above 2.5
        {156, 52, 3},  // ratio 3
        {182, 52, 4},  // ratio 3.5: half goes to even 4
        {234, 52, 4},  // ratio 4.5: half goes to even 4
        {256, 52, 5},  // ratio 4.92
        {256, 64, 4},  // the window icon of logo.png
        {96, 64, 1},   // exactly 1.5 times the icon height
        {97, 64, 2},
        {1000, 48, 21},  // ratio 20.83
        {1, 1, 1},
        {2, 1, 2},                          // ratio 2
        {1'999'999'999, 1'000'000'000, 2},  // rests near the int limit
        {3, 2, 1},                          // 1.5 exactly: not reduced at all
        {5, 2, 2},                          // ratio 2.5: even neighbour 2
        {7, 2, 4},                          // ratio 3.5: even neighbour 4
        {9, 2, 4},                          // ratio 4.5: even neighbour 4
        {11, 2, 6},                         // ratio 5.5: even neighbour 6
    };
    for (const FactorCase& c : cases) {
        EXPECT_EQ(logo_subsample_factor(c.image_height, c.target_height), c.factor)
            << c.image_height << " px to " << c.target_height << " px";
    }
}

TEST(LogoSubsampleFactor, DegenerateSizesKeepTheImage) {
    EXPECT_EQ(logo_subsample_factor(0, 52), 1);
    EXPECT_EQ(logo_subsample_factor(256, 0), 1);
    EXPECT_EQ(logo_subsample_factor(256, -4), 1);
    EXPECT_EQ(logo_subsample_factor(-10, 52), 1);
}

TEST(LogoSubsampleFactor, HugeImagesDoNotOverflow) {
    EXPECT_EQ(logo_subsample_factor(2'000'000'000, 52), 38'461'538);
    EXPECT_EQ(logo_subsample_factor(2'000'000'000, 1'999'999'999), 1);
}

struct PlacementCase {
    Size screen;
    Size requested;
    Size minimum;
    Rect window;
};

TEST(WindowPlacement, MinimumSizeAndCentringOnCommonScreens) {
    const PlacementCase cases[] = {
        // Contents smaller than the minimum on a full-HD screen.
        {{1920, 1080}, {600, 400}, {720, 520}, {510, 170, 900, 700}},
        // A laptop screen: the height is cut to sh - 80 and the top lifted to 20.
        {{1366, 768}, {600, 400}, {720, 520}, {233, 20, 900, 688}},
        // Wide contents raise the minimum and the opening width.
        {{2560, 1440}, {960, 600}, {960, 600}, {800, 350, 960, 700}},
        // Tall contents on a large screen.
        {{1920, 1200}, {700, 800}, {720, 800}, {510, 180, 900, 800}},
        // A small screen: the window is fitted into sw - 40 by sh - 80.
        {{800, 600}, {600, 400}, {720, 520}, {20, 20, 760, 520}},
        {{1024, 768}, {600, 400}, {720, 520}, {62, 20, 900, 688}},
        // Odd remainders are dropped.
        {{1281, 1025}, {600, 400}, {720, 520}, {190, 142, 900, 700}},
    };
    for (const PlacementCase& c : cases) {
        const Size minimum = minimum_size(c.requested);
        EXPECT_EQ(minimum, c.minimum) << c.screen.width << "x" << c.screen.height;
        const Rect window = centred(opening_size(minimum), c.screen);
        EXPECT_EQ(window, c.window)
            << c.screen.width << "x" << c.screen.height << " got " << window.width << "x"
            << window.height << "+" << window.x << "+" << window.y;
    }
}

TEST(WindowPlacement, OpeningSizeNeverBelowDefault) {
    EXPECT_EQ(opening_size({720, 520}), (Size{900, 700}));
    EXPECT_EQ(opening_size({1000, 650}), (Size{1000, 700}));
    EXPECT_EQ(opening_size({800, 900}), (Size{900, 900}));
}

}  // namespace
}  // namespace marendo::layout

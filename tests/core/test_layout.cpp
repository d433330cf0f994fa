#include <gtest/gtest.h>

#include "marendo/core/layout.hpp"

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

// The arithmetic on the whole screen, where nothing else takes room.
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
        const Size minimum = minimum_size(c.requested, {100000, 100000});
        EXPECT_EQ(minimum, c.minimum) << c.screen.width << "x" << c.screen.height;
        const Rect window = centred(opening_size(c.requested), c.screen);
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

TEST(WindowPlacement, MinimumNeverExceedsTheRoomOnScreen) {
    struct Case {
        Size contents;
        Size room;
        Size minimum;
    };
    const Case cases[] = {
        {{600, 400}, {1264, 641}, {720, 520}},  // small contents: the floor
        {{760, 590}, {1264, 641}, {760, 590}},  // the contents themselves
        {{760, 706}, {1264, 641}, {760, 641}},  // taller than a 720-line screen holds
        {{800, 600}, {600, 480}, {600, 480}},   // even the floor is cut on a tiny screen
        {{800, 600}, {0, 0}, {0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(minimum_size(c.contents, c.room), c.minimum)
            << c.contents.width << "x" << c.contents.height << " in " << c.room.width << "x"
            << c.room.height;
    EXPECT_EQ(room_inside({0, 0, 1280, 680}, USUAL_FRAME), (Size{1264, 641}));
    EXPECT_EQ(room_inside({0, 0, 10, 10}, USUAL_FRAME), (Size{0, 0}));
}

struct FitCase {
    const char* what;
    Size wanted;
    Size minimum;
    Rect screen;
    Rect available;
    Rect window;
};

// With task bars and a real frame: the whole frame stays inside the
// available area, and a large screen still gets the arithmetic's window. The
// position is the frame's corner.
TEST(WindowPlacement, FrameFitsTheAvailableArea) {
    // clang-format off
    const FitCase cases[] = {
        {"full HD, task bar below: as on the whole screen",
         {900, 700}, {720, 560}, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, {510, 170, 900, 700}},
        {"1366 x 768 laptop, task bar below: moved up off the task bar",
         {900, 706}, {720, 580}, {0, 0, 1366, 768}, {0, 0, 1366, 728}, {233, 1, 900, 688}},
        {"1920 x 1080 at 150 %: 1280 x 720 less a 40-pixel task bar",
         {900, 706}, {720, 580}, {0, 0, 1280, 720}, {0, 0, 1280, 680}, {190, 1, 900, 640}},
        {"the same screen without task bar",
         {900, 706}, {720, 580}, {0, 0, 1280, 720}, {0, 0, 1280, 720}, {190, 20, 900, 640}},
        {"task bar on top",
         {900, 706}, {720, 580}, {0, 0, 1280, 720}, {0, 40, 1280, 680}, {190, 40, 900, 640}},
        {"task bar at the left",
         {900, 700}, {720, 520}, {0, 0, 1024, 768}, {60, 0, 964, 728}, {62, 1, 900, 688}},
        {"task bar at the left, a wide window made narrower and pushed right",
         {960, 700}, {720, 520}, {0, 0, 1024, 768}, {60, 0, 964, 728}, {60, 1, 948, 688}},
        {"never below the minimum: the left and top edges win",
         {900, 700}, {720, 520}, {0, 0, 640, 480}, {0, 0, 640, 440}, {0, 0, 720, 520}},
        {"a second screen to the right",
         {900, 700}, {720, 520}, {1920, 0, 1366, 768}, {1920, 0, 1366, 728}, {2153, 1, 900, 688}},
    };
    // clang-format on
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Rect window = place_window(c.wanted, c.minimum, c.screen, c.available, USUAL_FRAME);
        EXPECT_EQ(window, c.window)
            << "got " << window.width << "x" << window.height << "+" << window.x << "+" << window.y;
    }
}

TEST(WindowPlacement, MinimumWindowFitsA720LineScreenWithTaskBar) {
    const Rect available{0, 0, 1280, 680};
    const Size minimum = minimum_size({760, 600}, room_inside(available, USUAL_FRAME));
    const Rect window = place_window(minimum, minimum, {0, 0, 1280, 720}, available, USUAL_FRAME);
    EXPECT_EQ(window.width, minimum.width);
    EXPECT_EQ(window.height, minimum.height);
    EXPECT_GE(window.x, available.x);
    EXPECT_GE(window.y, available.y);
    EXPECT_LE(window.x + USUAL_FRAME.left + window.width + USUAL_FRAME.right,
              available.x + available.width);
    EXPECT_LE(window.y + USUAL_FRAME.top + window.height + USUAL_FRAME.bottom,
              available.y + available.height);
}

struct ShareCase {
    const char* what;
    int height;
    std::vector<ColumnPart> parts;
    std::vector<int> heights;
};

TEST(ShareHeight, ListsShrinkFirstThenTheLogAndExtraGoesByStretch) {
    // A column like the download page: fixed boxes, the terminal list (rank 1)
    // and the log (rank 2), both stretching.
    const ColumnPart fixed{100, 100, 0, 0};
    const ColumnPart list{110, 60, 1, 1};
    const ColumnPart log{120, 50, 2, 1};
    const ShareCase cases[] = {
        {"natural", 330, {fixed, list, log}, {100, 110, 120}},
        {"extra split by stretch", 530, {fixed, list, log}, {100, 210, 220}},
        {"odd extra pixel to the first", 331, {fixed, list, log}, {100, 111, 120}},
        {"the list gives up height first", 300, {fixed, list, log}, {100, 80, 120}},
        {"the list down to its minimum", 280, {fixed, list, log}, {100, 60, 120}},
        {"then the log", 250, {fixed, list, log}, {100, 60, 90}},
        {"all at their minimums", 210, {fixed, list, log}, {100, 60, 50}},
        {"less than the minimums", 100, {fixed, list, log}, {100, 60, 50}},
        {"equal shares within a rank", 100, {{100, 20, 1, 0}, {100, 20, 1, 0}}, {50, 50}},
        {"a capped part leaves the rest to its rank",
         140,
         {{100, 90, 1, 0}, {100, 20, 1, 0}},
         {90, 50}},
        {"no stretch: extra unused", 400, {{100, 20, 1, 0}, {100, 20, 0, 0}}, {100, 100}},
        {"stretch 2 to 1", 160, {{50, 50, 0, 2}, {50, 50, 0, 1}}, {90, 70}},
        {"nothing to share", 50, {}, {}},
    };
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(share_height(c.height, c.parts), c.heights);
    }
}

}  // namespace
}  // namespace marendo::layout

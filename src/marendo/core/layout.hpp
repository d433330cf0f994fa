#pragma once

// Window arithmetic of the main window, kept free of the widget toolkit so it
// can be checked on any screen size.

#include <vector>

namespace marendo::layout {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

// What the window system draws around a window's own area.
struct Margins {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const Margins&) const = default;
};

inline constexpr Size MIN_WINDOW{720, 520};
inline constexpr Size DEFAULT_WINDOW{900, 700};

// The frame of a window on the office desktops the program is made for (a
// Windows title bar and resize borders at 100 %), assumed until the window
// system tells the real one.
inline constexpr Margins USUAL_FRAME{8, 31, 8, 8};

// The whole-number factor by which a logo `image_height` pixels high is
// subsampled to stand at about `target_height`: 1 unless the image is more
// than 1.5 times the target; else height / target rounded to the nearest whole
// number, an exact half to the even neighbour, and at least 1.
int logo_subsample_factor(int image_height, int target_height);

// The largest window (its own area, frame excluded) whose frame fits inside
// `area`; never negative.
Size room_inside(Rect area, Margins frame);

// The window's minimum size: what its contents need at their smallest (lists
// and the log shrunk), but not below 720 x 520, and never more than `room`,
// so that a small screen still holds the whole window.
Size minimum_size(Size contents_minimum, Size room);

// The size the window opens at before it is fitted to the screen: what the
// contents ask for at their natural sizes, but not below 900 x 700.
Size opening_size(Size natural);

// Fits `wanted` into a screen (40 pixels narrower and 80 lower at most) and
// centres it, lifted by 20 pixels; the corner never goes off the top or left.
// The position is relative to the screen's corner.
Rect centred(Size wanted, Size screen);

// Where the window goes: its size (its own area) and the corner of its frame,
// as the window system places windows. Centred on `screen` as above, then
// made smaller where the frame would not fit inside `available` (the screen
// less its task bars), though never below `minimum`, and moved in from any
// edge of `available` it crosses; where both edges cannot hold, the left and
// top win. Coordinates are those of the desktop.
Rect place_window(Size wanted, Size minimum, Rect screen, Rect available, Margins frame);

// One widget of a column that shares the column's height.
struct ColumnPart {
    int natural = 0;  // the height it asks for
    int minimum = 0;  // the height it can shrink to
    // 0: keeps its natural height. Otherwise parts give up height in rising
    // order: all of rank 1 down to their minimum before any of rank 2.
    int shrink_rank = 0;
    int stretch = 0;  // its share of height beyond the natural sizes
};

// The heights of `parts` sharing `height` (gaps already taken off). Above the
// natural total the extra goes by stretch (the first parts take the odd
// pixels; without stretch it stays unused); below it the parts give up height
// by rank, equally within a rank, never below their minimum. When even the
// minimums do not fit, every part that shrinks stands at its minimum.
std::vector<int> share_height(int height, const std::vector<ColumnPart>& parts);

}  // namespace marendo::layout

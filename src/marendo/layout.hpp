#pragma once

// Window arithmetic of the main window, kept free of the widget toolkit so it
// can be checked on any screen size.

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

inline constexpr Size MIN_WINDOW{720, 520};
inline constexpr Size DEFAULT_WINDOW{900, 700};

// The whole-number factor by which a logo `image_height` pixels high is
// subsampled to stand at about `target_height`: 1 unless the image is more
// than 1.5 times the target; else height / target rounded to the nearest whole
// number, an exact half to the even neighbour, and at least 1.
int logo_subsample_factor(int image_height, int target_height);

// The window's minimum size: what its contents ask for, but not below 720 x 520.
Size minimum_size(Size requested);

// The size the window opens at before it is fitted to the screen: the minimum,
// but not below 900 x 700.
Size opening_size(Size minimum);

// Fits `wanted` into a screen (40 pixels narrower and 80 lower at most) and
// centres it, lifted by 20 pixels; the corner never goes off the top or left.
Rect centred(Size wanted, Size screen);

}  // namespace marendo::layout

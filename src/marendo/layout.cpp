/*
 * Computes window sizes and positions and the factor for shrinking a logo, in whole numbers and
 * without any state. An opening goes from minimum_size through opening_size to centred, which fits
 * the result to the screen.
 */
#include "marendo/layout.hpp"

#include <algorithm>

namespace marendo::layout {

namespace {

// Division that rounds toward minus infinity, so a negative span still gives
// the left-hand whole number.
int floor_div(int numerator, int denominator) {
    int quotient = numerator / denominator;
    // C++ division truncates toward zero, so -3 / 2 gives -1 with a remainder; the step down makes
    // it -2.
    if ((numerator % denominator != 0) && ((numerator < 0) != (denominator < 0))) --quotient;
    return quotient;
}

}  // namespace

int logo_subsample_factor(int image_height, int target_height) {
    if (target_height <= 0 || image_height <= 0) return 1;
    // Integer comparisons keep the 1.5 threshold and the halves exact.
    if (2LL * image_height <= 3LL * target_height) return 1;
    int factor = image_height / target_height;
    const long long twice_rest = 2LL * (image_height % target_height);
    // Ties go to the even factor: with a target of 40, a height of 100 stays at 2 and 140 rises
    // from 3 to 4.
    if (twice_rest > target_height || (twice_rest == target_height && factor % 2 == 1)) ++factor;
    return std::max(factor, 1);
}

Size minimum_size(Size requested) {
    return {std::max(requested.width, MIN_WINDOW.width),
            std::max(requested.height, MIN_WINDOW.height)};
}

Size opening_size(Size minimum) {
    return {std::max(minimum.width, DEFAULT_WINDOW.width),
            std::max(minimum.height, DEFAULT_WINDOW.height)};
}

Rect centred(Size wanted, Size screen) {
    Rect rect;
    rect.width = std::min(wanted.width, screen.width - 40);
    rect.height = std::min(wanted.height, screen.height - 80);
    rect.x = std::max(floor_div(screen.width - rect.width, 2), 0);
    rect.y = std::max(floor_div(screen.height - rect.height, 2) - 20, 0);
    return rect;
}

}  // namespace marendo::layout

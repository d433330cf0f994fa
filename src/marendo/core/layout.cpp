#include "marendo/core/layout.hpp"

#include <algorithm>
#include <cstddef>
#include <set>

namespace marendo::layout {

namespace {

// Division that rounds toward minus infinity, so a negative span still gives
// the left-hand whole number.
int floor_div(int numerator, int denominator) {
    int quotient = numerator / denominator;
    if ((numerator % denominator != 0) && ((numerator < 0) != (denominator < 0))) --quotient;
    return quotient;
}

// `position` moved so that [position, position + length) lies inside
// [low, high); the low edge wins when the span is too short for it.
int keep_inside(int position, int length, int low, int high) {
    position = std::min(position, high - length);
    return std::max(position, low);
}

}  // namespace

int logo_subsample_factor(int image_height, int target_height) {
    if (target_height <= 0 || image_height <= 0) return 1;
    // Integer comparisons keep the 1.5 threshold and the halves exact.
    if (2LL * image_height <= 3LL * target_height) return 1;
    int factor = image_height / target_height;
    const long long twice_rest = 2LL * (image_height % target_height);
    if (twice_rest > target_height || (twice_rest == target_height && factor % 2 == 1)) ++factor;
    return std::max(factor, 1);
}

Size room_inside(Rect area, Margins frame) {
    return {std::max(area.width - frame.left - frame.right, 0),
            std::max(area.height - frame.top - frame.bottom, 0)};
}

Size minimum_size(Size contents_minimum, Size room) {
    return {std::min(std::max(contents_minimum.width, MIN_WINDOW.width), room.width),
            std::min(std::max(contents_minimum.height, MIN_WINDOW.height), room.height)};
}

Size opening_size(Size natural) {
    return {std::max(natural.width, DEFAULT_WINDOW.width),
            std::max(natural.height, DEFAULT_WINDOW.height)};
}

Rect centred(Size wanted, Size screen) {
    Rect rect;
    rect.width = std::min(wanted.width, screen.width - 40);
    rect.height = std::min(wanted.height, screen.height - 80);
    rect.x = std::max(floor_div(screen.width - rect.width, 2), 0);
    rect.y = std::max(floor_div(screen.height - rect.height, 2) - 20, 0);
    return rect;
}

Rect place_window(Size wanted, Size minimum, Rect screen, Rect available, Margins frame) {
    Rect window = centred(wanted, {screen.width, screen.height});
    window.x += screen.x;
    window.y += screen.y;
    const Size room = room_inside(available, frame);
    window.width = std::max(std::min(window.width, room.width), minimum.width);
    window.height = std::max(std::min(window.height, room.height), minimum.height);
    // The position is the frame's corner; the frame spans the window and its borders.
    window.x = keep_inside(window.x, frame.left + window.width + frame.right, available.x,
                           available.x + available.width);
    window.y = keep_inside(window.y, frame.top + window.height + frame.bottom, available.y,
                           available.y + available.height);
    return window;
}

std::vector<int> share_height(int height, const std::vector<ColumnPart>& parts) {
    std::vector<int> heights;
    heights.reserve(parts.size());
    long long natural_total = 0;
    int stretch_total = 0;
    for (const ColumnPart& part : parts) {
        heights.push_back(part.natural);
        natural_total += part.natural;
        stretch_total += std::max(part.stretch, 0);
    }

    if (height >= natural_total) {
        if (stretch_total == 0) return heights;
        const long long extra = height - natural_total;
        long long given = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const long long share = extra * std::max(parts[i].stretch, 0) / stretch_total;
            heights[i] += static_cast<int>(share);
            given += share;
        }
        // The pixels the division dropped, one each to the first stretching parts.
        for (std::size_t i = 0; given < extra; i = (i + 1) % parts.size()) {
            if (parts[i].stretch <= 0) continue;
            ++heights[i];
            ++given;
        }
        return heights;
    }

    long long deficit = natural_total - height;
    std::set<int> ranks;
    for (const ColumnPart& part : parts)
        if (part.shrink_rank > 0) ranks.insert(part.shrink_rank);
    for (const int rank : ranks) {
        // Equal shares within the rank, again and again, until the deficit
        // is covered or every part of the rank stands at its minimum.
        for (;;) {
            int shrinking = 0;
            for (std::size_t i = 0; i < parts.size(); ++i)
                if (parts[i].shrink_rank == rank && heights[i] > parts[i].minimum) ++shrinking;
            if (shrinking == 0 || deficit <= 0) break;
            const long long share = std::max<long long>(deficit / shrinking, 1);
            for (std::size_t i = 0; i < parts.size() && deficit > 0; ++i) {
                if (parts[i].shrink_rank != rank) continue;
                const long long slack = heights[i] - parts[i].minimum;
                const long long taken = std::min({share, slack, deficit});
                if (taken <= 0) continue;
                heights[i] -= static_cast<int>(taken);
                deficit -= taken;
            }
        }
        if (deficit <= 0) break;
    }
    return heights;
}

}  // namespace marendo::layout

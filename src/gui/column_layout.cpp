/*
 * Stacks parts in one column and divides the available height among them. Qt asks for the natural
 * and minimum sizes first, then passes a rectangle to setGeometry, which leaves the division to
 * layout::share_height and places the parts from top to bottom. Empty parts, such as hidden
 * widgets, take neither height nor a gap in any of these steps. The size queries and the placement
 * must apply the same shrink rule, or the promised minimum would not match what is laid out.
 */
#include "gui/column_layout.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <QWidget>
#include <QWidgetItem>

#include "marendo/core/layout.hpp"

namespace marendo::gui {

ColumnLayout::ColumnLayout(QWidget* parent) : QLayout(parent) {}

// The layout owns its items. takeAt unlinks each one before it is deleted, so the list never holds
// a dead pointer.
ColumnLayout::~ColumnLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void ColumnLayout::add_part(QLayoutItem* item, int shrink_rank, int stretch) {
    parts_.push_back({item, shrink_rank, stretch});
    // Drops cached sizes so that Qt measures the column again with the new part.
    invalidate();
}

void ColumnLayout::add_widget(QWidget* widget, int shrink_rank, int stretch) {
    // Gives the widget the right parent and takes it out of a layout that held it before; the item
    // created next does neither.
    addChildWidget(widget);
    add_part(new QWidgetItemV2(widget), shrink_rank, stretch);
}

void ColumnLayout::add_layout(QLayout* layout, int shrink_rank, int stretch) {
    addChildLayout(layout);
    add_part(layout, shrink_rank, stretch);
}

// Items added through Qt's generic interface keep their natural height and get no stretch.
void ColumnLayout::addItem(QLayoutItem* item) {
    add_part(item, 0, 0);
}

QLayoutItem* ColumnLayout::itemAt(int index) const {
    // Qt walks a layout by raising the index until it gets null, so an index out of range must
    // return null.
    return index >= 0 && index < parts_.size() ? parts_[index].item : nullptr;
}

QLayoutItem* ColumnLayout::takeAt(int index) {
    if (index < 0 || index >= parts_.size()) return nullptr;
    QLayoutItem* item = parts_.takeAt(index).item;
    invalidate();
    return item;
}

int ColumnLayout::count() const {
    return static_cast<int>(parts_.size());
}

int ColumnLayout::gap() const {
    // spacing() can be negative when no spacing is set, which would make parts overlap.
    return std::max(spacing(), 0);
}

// `height_of` returns a width and height pair for one part. The widest part sets the width and the
// heights add up: parts of 20, 100 and 30 with a gap of 6 and margins of 5 above and below give
// 150 + 12 + 10 = 172.
template <class HeightOf>
QSize ColumnLayout::total(HeightOf height_of) const {
    int width = 0;
    int height = 0;
    int shown = 0;
    for (const Part& part : parts_) {
        if (part.item->isEmpty()) continue;
        const auto [part_width, part_height] = height_of(part);
        width = std::max(width, part_width);
        height += part_height;
        ++shown;
    }
    if (shown > 1) height += (shown - 1) * gap();
    const QMargins margins = contentsMargins();
    return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

QSize ColumnLayout::sizeHint() const {
    return total([](const Part& part) {
        const QSize hint = part.item->sizeHint();
        return std::pair{hint.width(), hint.height()};
    });
}

QSize ColumnLayout::minimumSize() const {
    return total([](const Part& part) {
        const QSize hint = part.item->sizeHint();
        const QSize least = part.item->minimumSize();
        // A part that does not shrink needs its natural height.
        return std::pair{least.width(), part.shrink_rank > 0 ? least.height() : hint.height()};
    });
}

Qt::Orientations ColumnLayout::expandingDirections() const {
    return Qt::Horizontal | Qt::Vertical;
}

void ColumnLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const QRect inside = rect.marginsRemoved(contentsMargins());
    std::vector<layout::ColumnPart> column;
    std::vector<QLayoutItem*> shown;
    for (const Part& part : parts_) {
        if (part.item->isEmpty()) continue;
        const int natural = part.item->sizeHint().height();
        // The same rule as in minimumSize: rank 0 makes the least height equal to the natural one.
        const int least = part.shrink_rank > 0 ? part.item->minimumSize().height() : natural;
        column.push_back({natural, least, part.shrink_rank, part.stretch});
        shown.push_back(part.item);
    }
    // Returning here also keeps the gap count below from starting at zero minus one.
    if (shown.empty()) return;
    const int gaps = static_cast<int>(shown.size() - 1) * gap();
    // Gaps come off before the height is shared: 300 inside with three parts and a gap of 6 leaves
    // 288. The result is read by the same index as `shown`, so both lists must be filled together.
    const std::vector<int> heights = layout::share_height(inside.height() - gaps, column);
    int y = inside.top();
    for (std::size_t i = 0; i < shown.size(); ++i) {
        shown[i]->setGeometry(QRect(inside.left(), y, inside.width(), heights[i]));
        y += heights[i] + gap();
    }
}

}  // namespace marendo::gui

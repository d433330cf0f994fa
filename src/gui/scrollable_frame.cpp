/*
 * Keeps a form's body as wide as the viewport and scrolls it by equal wheel steps. bind_wheel
 * marks widgets and makes the frame their event filter, and eventFilter passes their wheel events
 * to _on_wheel. Resizes of the frame or the body lead to the handlers that renew width and scroll
 * range. Fill the body before calling bind_wheel, which walks only the children present.
 */
#include "gui/scrollable_frame.hpp"

#include <algorithm>

#include <QEvent>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSizePolicy>
#include <QTextEdit>
#include <QWheelEvent>

namespace marendo::gui {

namespace {

// Marks a widget whose wheel events the frame takes.
constexpr const char* WHEEL_BOUND = "marendo_wheel_bound";

bool is_text_box(const QWidget* widget) {
    return qobject_cast<const QPlainTextEdit*>(widget) != nullptr ||
           qobject_cast<const QTextEdit*>(widget) != nullptr;
}

}  // namespace

ScrollableFrame::ScrollableFrame(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setWidgetResizable(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    body_ = new QWidget;
    body_->setObjectName(QStringLiteral("body"));
    // Ignored across: the body is as wide as the visible area, never wider.
    body_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setWidget(body_);
    // Needed for the body's resize events even if bind_wheel is not called.
    body_->installEventFilter(this);
}

int ScrollableFrame::wheel_step() const {
    // At least 1, so a very low viewport still scrolls; a height of 355 gives 35.
    return std::max(1, viewport()->height() / 10);
}

void ScrollableFrame::bind_wheel(QWidget* widget) {
    if (widget == nullptr) widget = body_;
    // Returning here also leaves out the box's inner viewport and scroll bars.
    if (is_text_box(widget)) return;
    // A marked widget is not bound again, but its children are still walked, so a repeated call
    // picks up new ones.
    if (!widget->property(WHEEL_BOUND).toBool()) {
        widget->setProperty(WHEEL_BOUND, true);
        widget->installEventFilter(this);
    }
    for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Pop-ups (a drop-down's list) are windows of their own and scroll themselves.
        if (child->isWindow()) continue;
        bind_wheel(child);
    }
}

void ScrollableFrame::_on_wheel(QWheelEvent* event) {
    event->accept();
    QScrollBar* bar = verticalScrollBar();
    if (bar->maximum() <= bar->minimum()) return;
    // Sideways wheels and the empty begin/end events of touchpads carry no
    // vertical turn.
    const int turn = event->angleDelta().y();
    if (turn == 0) return;
    const int step = wheel_step();
    // Only the sign of the turn counts, and setValue keeps the result within the range.
    bar->setValue(bar->value() + (turn > 0 ? -step : step));
}

void ScrollableFrame::_on_body_resize() {
    QScrollBar* bar = verticalScrollBar();
    // A body of 900 in a viewport of 355 hides 545 pixels; a body that fits gives 0.
    const int hidden = std::max(0, body_->height() - viewport()->height());
    if (bar->maximum() != hidden) bar->setRange(0, hidden);
    bar->setPageStep(viewport()->height());
}

void ScrollableFrame::_on_canvas_resize() {
    const int width = viewport()->width();
    if (body_->width() != width) body_->resize(width, body_->height());
}

bool ScrollableFrame::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Wheel && watched->property(WHEEL_BOUND).toBool()) {
        _on_wheel(static_cast<QWheelEvent*>(event));
        return true;
    }
    if (watched == body_ && event->type() == QEvent::Resize) {
        // The base class adjusts its scroll bars on this event too, so the frame's own range is
        // set after it.
        const bool handled = QScrollArea::eventFilter(watched, event);
        _on_body_resize();
        return handled;
    }
    return QScrollArea::eventFilter(watched, event);
}

void ScrollableFrame::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    _on_canvas_resize();
    _on_body_resize();
}

}  // namespace marendo::gui

#pragma once

#include <QScrollArea>
#include <QSize>

class QWheelEvent;

namespace marendo::gui {

// A vertically scrolling page for long forms. Widgets go into body(); the body
// always takes the full width of the visible area, so the page never scrolls
// sideways. The frame asks for only 400 x 180 pixels, so a long form does not
// push up the window's minimum size.
class ScrollableFrame final : public QScrollArea {
    Q_OBJECT

public:
    static constexpr QSize REQUESTED_SIZE{400, 180};

    explicit ScrollableFrame(QWidget* parent = nullptr);

    QWidget* body() const { return body_; }

    QSize sizeHint() const override { return REQUESTED_SIZE; }
    QSize minimumSizeHint() const override { return REQUESTED_SIZE; }

    // Sends the wheel over `widget` (by default the body) and every widget
    // inside it to _on_wheel, except multi-line text boxes, which keep
    // scrolling their own text. Widgets added later are not covered.
    void bind_wheel(QWidget* widget = nullptr);

    // One step of a tenth of the visible height, up for a positive vertical
    // delta and down for a negative one; nothing when the whole body is
    // visible or the event has no vertical turn. Always consumes the event, so
    // a drop-down under the pointer keeps its value.
    void _on_wheel(QWheelEvent* event);

    // The scroll range follows the body's height.
    void _on_body_resize();
    // The body takes the visible area's width.
    void _on_canvas_resize();

    // Pixels one wheel step moves.
    int wheel_step() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* body_ = nullptr;
};

}  // namespace marendo::gui

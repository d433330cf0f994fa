#pragma once

#include <QWidget>

namespace marendo::gui {

// A vertically scrolling area for long forms.
class ScrollableFrame : public QWidget {
    Q_OBJECT

public:
    explicit ScrollableFrame(QWidget* parent = nullptr) : QWidget(parent) {}
};

}  // namespace marendo::gui

#pragma once

#include <QLayout>
#include <QList>

namespace marendo::gui {

// A column of widgets and rows, each as wide as the column, in which the
// parts that may shrink give up height in a set order when the window is made
// small (the terminal list before the log), and the height beyond the natural
// sizes goes to the parts that stretch. The arithmetic is layout::share_height.
class ColumnLayout final : public QLayout {
    Q_OBJECT

public:
    explicit ColumnLayout(QWidget* parent = nullptr);
    ~ColumnLayout() override;
    ColumnLayout(const ColumnLayout&) = delete;
    ColumnLayout& operator=(const ColumnLayout&) = delete;

    // `shrink_rank` 0 keeps the natural height; 1 shrinks first, then 2.
    void add_widget(QWidget* widget, int shrink_rank = 0, int stretch = 0);
    void add_layout(QLayout* layout, int shrink_rank = 0, int stretch = 0);

    void addItem(QLayoutItem* item) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    Qt::Orientations expandingDirections() const override;
    void setGeometry(const QRect& rect) override;

private:
    struct Part {
        QLayoutItem* item;
        int shrink_rank;
        int stretch;
    };
    void add_part(QLayoutItem* item, int shrink_rank, int stretch);
    // The gap between two shown parts.
    int gap() const;
    // Sum of the parts' heights picked by `height_of`, with the gaps and margins.
    template <class HeightOf>
    QSize total(HeightOf height_of) const;

    QList<Part> parts_;
};

}  // namespace marendo::gui

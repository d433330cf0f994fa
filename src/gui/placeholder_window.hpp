#pragma once

#include <QDialog>

class QTextEdit;
class QPushButton;

namespace marendo::gui {

// The list of placeholders, opened beside the main window without blocking
// it. Each placeholder is a link: a click says which (token_chosen). It
// deletes itself when closed.
class PlaceholderWindow final : public QDialog {
    Q_OBJECT

public:
    static constexpr int TEXT_COLUMNS = 72;
    static constexpr int TEXT_LINES = 28;

    explicit PlaceholderWindow(QWidget* parent);

    QTextEdit* text_box() const { return text_box_; }
    QPushButton* close_button() const { return close_button_; }

Q_SIGNALS:
    // A placeholder of the list was clicked.
    void token_chosen(const QString& token);

private:
    QTextEdit* text_box_ = nullptr;
    QPushButton* close_button_ = nullptr;
};

}  // namespace marendo::gui

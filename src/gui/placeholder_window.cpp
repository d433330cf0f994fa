#include "gui/placeholder_window.hpp"

#include <QFontMetrics>
#include <QPushButton>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include "gui/qt_text.hpp"
#include "gui/theme.hpp"
#include "marendo/format_help.hpp"

namespace marendo::gui {

namespace {

// A read-only box that asks for room for a number of characters and lines.
class SizedTextEdit final : public QTextEdit {
public:
    SizedTextEdit(int columns, int lines) : columns_(columns), lines_(lines) {}
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        const int frame = 2 * frameWidth();
        const int margin = 2 * static_cast<int>(document()->documentMargin());
        return {columns_ * metrics.averageCharWidth() + frame + margin,
                lines_ * metrics.lineSpacing() + frame + margin};
    }

private:
    int columns_;
    int lines_;
};

}  // namespace

PlaceholderWindow::PlaceholderWindow(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("placeholder_window"));
    setWindowTitle(QStringLiteral("ตัวแปรที่ใช้ได้"));
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 6);
    column->setSpacing(6);

    auto* box = new SizedTextEdit(TEXT_COLUMNS, TEXT_LINES);
    text_box_ = box;
    box->setObjectName(QStringLiteral("placeholder_text"));
    box->setFont(qfont(FONT));
    box->setLineWrapMode(QTextEdit::WidgetWidth);
    box->setWordWrapMode(QTextOption::WordWrap);
    box->setAcceptRichText(false);
    box->document()->setDocumentMargin(10);

    QTextCharFormat plain;
    plain.setFont(qfont(FONT));
    QTextCharFormat head;
    head.setFont(qfont(FONT_BOLD));
    QTextCursor cursor(box->document());
    for (const HelpLine& line : placeholder_help_lines()) {
        cursor.insertText(qstr(line.text) + QLatin1Char('\n'), line.head ? head : plain);
    }
    box->setReadOnly(true);
    box->moveCursor(QTextCursor::Start);
    column->addWidget(box, 1);

    close_button_ = new QPushButton(QStringLiteral("ปิด"));
    close_button_->setObjectName(QStringLiteral("button_close"));
    close_button_->setAutoDefault(false);
    connect(close_button_, &QPushButton::clicked, this, &QDialog::close);
    column->addWidget(close_button_, 0, Qt::AlignHCenter);
}

}  // namespace marendo::gui

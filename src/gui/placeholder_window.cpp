/*
 * Builds a modeless dialog that shows the help text and turns the placeholders at the start of its
 * table rows into links. The constructor does the work in a fixed order: it prepares the character
 * formats, writes each help line through one text cursor, then makes the box read-only and
 * connects it. A click travels as a URL from the browser, is decoded back into the placeholder's
 * text and leaves as token_chosen.
 */
#include "gui/placeholder_window.hpp"

#include <QColor>
#include <QFontMetrics>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include "gui/qt_text.hpp"
#include "gui/theme.hpp"
#include "marendo/text_output/format_help.hpp"

namespace marendo::gui {

namespace {

// A read-only box that asks for room for a number of characters and lines.
class SizedTextEdit final : public QTextBrowser {
public:
    SizedTextEdit(int columns, int lines) : columns_(columns), lines_(lines) {}
    // Character counts become pixels through the font's averages, plus frame and document margin
    // on both sides. With an 8-pixel average, a 1-pixel frame and a margin of 10, 72 columns ask
    // for 576 + 2 + 20 = 598 pixels.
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
    // Closing frees the window, so it must be created with new, and a plain pointer kept to it is
    // dead afterwards.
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
    // The placeholder column in the fixed-width font, its padding included,
    // so that every description starts at the same place.
    QTextCharFormat mono = plain;
    mono.setFont(qfont(FONT_MONO));
    QTextCharFormat link = mono;
    link.setAnchor(true);
    link.setForeground(QColor(QLatin1String(FOCUS_COLOR)));
    link.setToolTip(QStringLiteral("คลิกเพื่อใส่ตัวแปรนี้ในช่องที่กำลังแก้ไข"));
    // The placeholders at the start of a table row, one or several.
    static const QRegularExpression row_tokens(QStringLiteral("^  ((?:\\{[^{}\\s]+\\} ?)+)"));
    static const QRegularExpression token(QStringLiteral("\\{[^{}\\s]+\\}"));
    QTextCursor cursor(box->document());
    for (const HelpLine& help : placeholder_help_lines()) {
        const QString line = qstr(help.text) + QLatin1Char('\n');
        // A heading gets an empty match, so it is written whole even if it begins like a table
        // row.
        const QRegularExpressionMatch row =
            help.head ? QRegularExpressionMatch() : row_tokens.match(line);
        if (!row.hasMatch()) {
            cursor.insertText(line, help.head ? head : plain);
            continue;
        }
        qsizetype at = 0;
        for (auto found = token.globalMatch(row.captured(1)); found.hasNext();) {
            const QRegularExpressionMatch one = found.next();
            // Match positions count from the captured group, so the group's own start is added. In
            // "  {a} {b}  text" the group starts at 2 and {b} at 4 within it, which gives 6 in the
            // line.
            const qsizetype start = row.capturedStart(1) + one.capturedStart();
            cursor.insertText(line.mid(at, start - at), mono);
            link.setAnchorHref(one.captured());
            cursor.insertText(one.captured(), link);
            at = start + one.capturedLength();
        }
        // Skips the padding after the last placeholder. The newline added to the line stops the
        // loop at the latest.
        qsizetype description = at;
        while (description < line.size() && line.at(description) == QLatin1Char(' ')) ++description;
        cursor.insertText(line.mid(at, description - at), mono);
        cursor.insertText(line.mid(description), plain);
    }
    box->setReadOnly(true);
    // Otherwise the browser would try to load the clicked placeholder as a document in place of
    // the list.
    box->setOpenLinks(false);
    box->setOpenExternalLinks(false);
    connect(box, &QTextBrowser::anchorClicked, this, [this](const QUrl& target) {
        // A URL carries braces percent-encoded: {a} arrives as %7Ba%7D and is turned back here.
        Q_EMIT token_chosen(QUrl::fromPercentEncoding(target.toEncoded()));
    });
    box->moveCursor(QTextCursor::Start);
    column->addWidget(box, 1);

    close_button_ = new QPushButton(QStringLiteral("ปิด"));
    close_button_->setObjectName(QStringLiteral("button_close"));
    // Buttons in a dialog are auto-default, so Enter could otherwise press this one.
    close_button_->setAutoDefault(false);
    connect(close_button_, &QPushButton::clicked, this, &QDialog::close);
    column->addWidget(close_button_, 0, Qt::AlignHCenter);
}

}  // namespace marendo::gui

/*
 * Shows the past runs of a ledger in one tree and the events found for an employee in another. The
 * constructor builds both halves and loads the runs; the event tree stays empty until a search is
 * made. Each reload or search passes the ledger path to a reading function again and rebuilds its
 * tree from the result, so no records are kept between calls. Both halves report through a label
 * that is hidden while it has nothing to say.
 */
#include "gui/history_dialog.hpp"

#include <algorithm>
#include <utility>

#include <QColor>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui/qt_text.hpp"
#include "gui/theme.hpp"
#include "marendo/core/history_report.hpp"
#include "marendo/core/history_search.hpp"

namespace marendo::gui {

namespace {

// Settings common to both trees. The last column is not stretched by default, so each caller
// decides which column takes the spare width.
QTreeWidget* tree(const QString& name, const QStringList& headings) {
    auto* view = new QTreeWidget;
    view->setObjectName(name);
    view->setHeaderLabels(headings);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->header()->setFont(qfont(FONT_BOLD));
    view->header()->setStretchLastSection(false);
    view->setFont(qfont(FONT));
    return view;
}

// The width `text` needs in `widget`'s font, with room for a cell's margins.
int text_width(const QWidget* widget, const QString& text) {
    return widget->fontMetrics().horizontalAdvance(text) + 24;
}

// The minimum width comes from a sample date of full length, ten characters, plus some room at the
// sides.
QLineEdit* date_entry(const QString& name) {
    auto* entry = new QLineEdit;
    entry->setObjectName(name);
    entry->setPlaceholderText(QStringLiteral("วว/ดด/ปปปป"));
    entry->setMinimumWidth(entry->fontMetrics().horizontalAdvance(QStringLiteral("30/11/2569")) +
                           24);
    return entry;
}

}  // namespace

HistoryDialog::HistoryDialog(std::filesystem::path ledger, QWidget* parent)
    : QDialog(parent), ledger_(std::move(ledger)) {
    setObjectName(QStringLiteral("history_dialog"));
    setWindowTitle(QStringLiteral("ประวัติ"));
    // Has to exist before the two build calls: they fetch it again through layout() and use the
    // result of the cast without a check.
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(14, 14, 14, 14);
    rows->setSpacing(10);
    build_search();
    build_runs();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* close = new QPushButton(QStringLiteral("ปิด"));
    close->setObjectName(QStringLiteral("history_close"));
    // Dialog buttons are auto-default unless told otherwise, and one with the focus takes over the
    // Enter key. Switching it off leaves Enter to the search button.
    close->setAutoDefault(false);
    buttons->addWidget(close);
    rows->addLayout(buttons);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);

    // As large as a laptop's screen allows, never larger.
    QSize size(1100, 700);
    // Without a parent the primary screen counts, and with no screen at all the size stays as it
    // is. On an available area of 1366 by 728 the limit is 1326 by 668, so the dialog becomes 1100
    // by 668.
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableGeometry().size() - QSize(40, 60));
    resize(size);
    // Needs the tree and the notice label that build_runs creates, so it cannot move above that
    // call.
    show_runs();
}

void HistoryDialog::build_search() {
    auto* box = new QGroupBox(QStringLiteral("รายการของพนักงานถูกส่งไปไฟล์ใด"));
    auto* column = new QVBoxLayout(box);
    auto* fields = new QHBoxLayout;
    employee_ = new QLineEdit;
    employee_->setObjectName(QStringLiteral("history_employee"));
    employee_->setMinimumWidth(employee_->fontMetrics().horizontalAdvance(QStringLiteral("0")) *
                               14);
    from_ = date_entry(QStringLiteral("history_from"));
    to_ = date_entry(QStringLiteral("history_to"));
    search_ = new QPushButton(QStringLiteral("ค้นหา"));
    search_->setObjectName(QStringLiteral("history_search"));
    set_accent(search_);
    // Enter in any of the three fields then starts the search.
    search_->setDefault(true);
    fields->addWidget(new QLabel(QStringLiteral("รหัสพนักงาน")));
    fields->addWidget(employee_);
    fields->addSpacing(12);
    fields->addWidget(new QLabel(QStringLiteral("วันที่")));
    fields->addWidget(from_);
    fields->addWidget(new QLabel(QStringLiteral("ถึง")));
    fields->addWidget(to_);
    fields->addSpacing(12);
    fields->addWidget(search_);
    fields->addStretch(1);
    column->addLayout(fields);

    auto* hint =
        new QLabel(QStringLiteral("เว้นวันที่ว่างไว้เพื่อค้นทุกวัน ใส่วันที่ช่องแรกช่องเดียวเพื่อค้นวันนั้นวันเดียว"));
    hint->setObjectName(QStringLiteral("history_hint"));
    hint->setWordWrap(true);
    hint->setStyleSheet(color_style(HINT_COLOR));
    column->addWidget(hint);

    found_ = new QLabel;
    found_->setObjectName(QStringLiteral("history_found"));
    found_->setWordWrap(true);
    found_->setTextFormat(Qt::PlainText);
    found_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Hidden while empty, so it leaves no gap above the table; show_found brings it up.
    found_->setVisible(false);
    column->addWidget(found_);

    events_ = tree(QStringLiteral("history_events"),
                   {QStringLiteral("เวลา"), QStringLiteral("เครื่อง"), QStringLiteral("เหตุการณ์"),
                    QStringLiteral("ไฟล์"), QStringLiteral("ดึงเมื่อ")});
    apply_table_style(events_);
    // The events are a flat list, so no space is kept for expand arrows.
    events_->setRootIsDecorated(false);
    QHeaderView* header = events_->header();
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Overrides the mode set for all columns just before, so the order counts: the file column
    // takes the spare width and the others fit their contents.
    header->setSectionResizeMode(3, QHeaderView::Stretch);
    column->addWidget(events_, 1);
    // Stretch 2 here against 3 in build_runs shares spare height two to three between the halves.
    qobject_cast<QVBoxLayout*>(layout())->addWidget(box, 2);

    connect(search_, &QPushButton::clicked, this, &HistoryDialog::search);
}

void HistoryDialog::build_runs() {
    auto* box = new QGroupBox(QStringLiteral("การดึงข้อมูลที่ผ่านมา"));
    auto* column = new QVBoxLayout(box);
    notice_ = new QLabel;
    notice_->setObjectName(QStringLiteral("history_notice"));
    notice_->setWordWrap(true);
    notice_->setTextFormat(Qt::PlainText);
    notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(notice_);
    runs_ = tree(QStringLiteral("history_runs"),
                 {QStringLiteral("เมื่อ"), QStringLiteral("ข้อมูลที่ดึง"), QStringLiteral("ผล")});
    // The terminals and files of a run stand under it across the whole width:
    // the first column is sized for the dates alone.
    QHeaderView* header = runs_->header();
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::Fixed);
    header->resizeSection(0, text_width(runs_, QStringLiteral("30 พฤศจิกายน 2569 22:00")) + 20);
    // A fixed column does not grow with its contents, so it is measured from a sample status. A
    // longer one is cut short, and show_runs puts the full text in the tool tip.
    header->resizeSection(2, text_width(runs_, QStringLiteral("เสร็จสิ้น มีคำเตือน")));
    column->addWidget(runs_, 1);
    qobject_cast<QVBoxLayout*>(layout())->addWidget(box, 3);
}

// Can be called repeatedly: the old rows are deleted first, and the notice's text, color and
// visibility are all set anew.
void HistoryDialog::show_runs() {
    const HistoryRuns runs = read_history_runs(ledger_);
    runs_->clear();
    notice_->setText(qstr(runs.notice));
    // The empty style removes the red left by an earlier failed reading.
    notice_->setStyleSheet(runs.failed ? color_style(ERROR_COLOR) : QString());
    notice_->setVisible(!runs.notice.empty());
    for (const HistoryRun& run : runs.rows) {
        auto* item = new QTreeWidgetItem(runs_, {qstr(run.when), qstr(run.what), qstr(run.status)});
        item->setToolTip(1, qstr(run.what));
        item->setToolTip(2, qstr(run.status));
        if (run.trouble) item->setForeground(2, QColor(QLatin1String(ERROR_COLOR)));
        // Adds a child line under the current run. Spanning is a property of the view, so it is
        // set only after the constructor has put the line into the tree.
        auto add = [&](const std::string& text, const std::string& tip) {
            auto* line = new QTreeWidgetItem(item, {qstr(text)});
            line->setToolTip(0, qstr(tip));
            line->setFirstColumnSpanned(true);
        };
        for (const std::string& terminal : run.terminals) add(terminal, terminal);
        for (std::size_t i = 0; i < run.files.size(); ++i) add("ไฟล์ " + run.files[i], run.files[i]);
    }
    // Comes after all children are added, as it opens only the items that exist at that moment.
    runs_->expandAll();
}

// Empty text hides the line, and a message that is no fault clears the red of an earlier one.
void HistoryDialog::show_found(const QString& text, bool fault) {
    found_->setText(text);
    found_->setStyleSheet(fault ? color_style(ERROR_COLOR) : QString());
    found_->setVisible(!text.isEmpty());
}

void HistoryDialog::search() {
    // Done before anything can fail, so a refused or failed search does not leave the previous
    // person's events under a new message.
    events_->clear();
    const HistorySearch asked =
        read_history_search(utf8(employee_->text()), utf8(from_->text()), utf8(to_->text()));
    // Faulty input ends here, before the ledger is read.
    if (!asked.problem.empty()) {
        show_found(qstr(asked.problem), true);
        return;
    }
    const HistoryEvents found = read_employee_history(ledger_, asked.employee, asked.days);
    if (found.failed) {
        show_found(qstr(found.notice), true);
        return;
    }
    QString text = qstr(found.heading);
    // A notice that comes with a successful reading goes above the heading in the normal color,
    // and the rows are still listed.
    if (!found.notice.empty()) text = qstr(found.notice) + QStringLiteral("\n") + text;
    show_found(text, false);
    for (const HistoryEvent& event : found.rows) {
        auto* item =
            new QTreeWidgetItem(events_, {qstr(event.time), qstr(event.terminal), qstr(event.event),
                                          qstr(event.file_name), qstr(event.run)});
        // The column shows file_name; the tool tip gives the separate `file` value of the same
        // event.
        item->setToolTip(3, qstr(event.file));
    }
}

}  // namespace marendo::gui

/*
 * Shows the configured terminals in a table and lets the user add, edit, delete, move and test
 * them. Row n of the table stands for entry n of the device list, so a selected row leads straight
 * to its entry. Each change is made in the list first and then announced by devices_changed, with
 * an origin list that tells for each new position which old one it came from. The handlers do not
 * redraw the table themselves: the rows must have been rebuilt through show_devices by the time
 * the signal returns, since select_row then looks for the new position.
 */
#include "gui/terminals_page.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include <QColor>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPalette>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui/connection_tester.hpp"
#include "gui/device_dialog.hpp"
#include "gui/dialogs.hpp"
#include "gui/qt_text.hpp"
#include "gui/theme.hpp"
#include "marendo/core/device_form.hpp"

namespace marendo::gui {

namespace {

// Least button width, in average characters of the button's font.
constexpr int BUTTON_CHARS = 18;
constexpr int MIN_COLUMN_WIDTH = 50;

// The alignment serves both the heading and the cells below it; the width is only the starting
// one.
struct Column {
    const char* heading;
    int width;
    Qt::Alignment alignment;
};

// The order and number must agree with the five cells that device_row returns, because
// show_devices pairs them by index.
constexpr std::array<Column, 5> COLUMNS{{
    {"ชื่อเครื่อง", 170, Qt::AlignLeft | Qt::AlignVCenter},
    {"IP Address", 125, Qt::AlignLeft | Qt::AlignVCenter},
    {"Port", 60, Qt::AlignHCenter | Qt::AlignVCenter},
    {"User Name", 115, Qt::AlignLeft | Qt::AlignVCenter},
    {"ใช้งาน", 70, Qt::AlignHCenter | Qt::AlignVCenter},
}};

// Runs `action` on a double-click anywhere in the table's viewport, rows or
// empty space alike. Queued, so the dialog it opens does not start inside the
// mouse handling of the view.
class DoubleClickFilter final : public QObject {
public:
    // The parent owns the filter, so it lives as long as the table it watches.
    DoubleClickFilter(QObject* parent, std::function<void()> action)
        : QObject(parent), action_(std::move(action)) {}

    // Only the left button counts. The event is passed on in either case, so the view still
    // handles the double-click itself.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonDblClick &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            // With the filter as the context object, a queued call is dropped if the filter is
            // destroyed before it runs.
            QMetaObject::invokeMethod(this, action_, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> action_;
};

QPushButton* column_button(const QString& text, const char* object_name) {
    auto* button = new QPushButton(text);
    button->setObjectName(QLatin1String(object_name));
    // The larger of the two widths wins: at 7 pixels a character 18 characters want 126, but a
    // text that needs 140 gets 140.
    const int wanted = QFontMetrics(button->font()).averageCharWidth() * BUTTON_CHARS;
    button->setMinimumWidth(std::max(wanted, button->sizeHint().width()));
    return button;
}

}  // namespace

TerminalsPage::TerminalsPage(AppConfig& config, QWidget* parent)
    : QWidget(parent), config_(config) {
    auto* body = new QHBoxLayout(this);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);

    device_tree_ = new QTreeWidget;
    device_tree_->setObjectName(QStringLiteral("device_tree"));
    device_tree_->setColumnCount(static_cast<int>(COLUMNS.size()));
    device_tree_->setRootIsDecorated(false);
    device_tree_->setItemsExpandable(false);
    device_tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    device_tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
    device_tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    device_tree_->setAllColumnsShowFocus(true);
    device_tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    apply_table_style(device_tree_);
    QHeaderView* header = device_tree_->header();
    header->setMinimumSectionSize(MIN_COLUMN_WIDTH);
    header->setSectionsMovable(false);
    auto* heading = new QTreeWidgetItem;
    for (int column = 0; column < static_cast<int>(COLUMNS.size()); ++column) {
        heading->setText(column, QString::fromUtf8(COLUMNS[column].heading));
        heading->setTextAlignment(column, COLUMNS[column].alignment);
    }
    device_tree_->setHeaderItem(heading);
    for (int column = 0; column < static_cast<int>(COLUMNS.size()); ++column)
        header->resizeSection(column, COLUMNS[column].width);
    // An item view receives its mouse events on the viewport, so a filter on the tree itself would
    // miss them. The heading is a separate widget and does not trigger the editor.
    device_tree_->viewport()->installEventFilter(
        new DoubleClickFilter(device_tree_, [this] { _edit_device(); }));
    body->addWidget(device_tree_, 1);
    body->addSpacing(12);

    auto* buttons = new QVBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    // The space goes both above and below, so two neighbours added with 4 stand 8 pixels apart.
    // Returning the button lets the caller create, place and store it in one line.
    auto add = [&](QPushButton* button, int around) {
        buttons->addSpacing(around);
        buttons->addWidget(button);
        buttons->addSpacing(around);
        return button;
    };
    // Thai has no letters for Alt: the keys are Latin, shown after the text.
    auto* add_button = add(column_button(QStringLiteral("เพิ่มเครื่อง (&A)"), "add_device_button"), 4);
    edit_button_ = add(column_button(QStringLiteral("แก้ไข (&E)"), "edit_device_button"), 4);
    delete_button_ = add(column_button(QStringLiteral("ลบ (&D)"), "delete_device_button"), 4);
    test_button_ = add(column_button(QStringLiteral("ทดสอบเชื่อมต่อ (&T)"), "test_device_button"), 4);
    auto* separator = new QFrame;
    separator->setObjectName(QStringLiteral("device_buttons_separator"));
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    buttons->addSpacing(8);
    buttons->addWidget(separator);
    buttons->addSpacing(8);
    up_button_ = add(column_button(QStringLiteral("เลื่อนขึ้น (&U)"), "move_up_button"), 2);
    down_button_ = add(column_button(QStringLiteral("เลื่อนลง (&N)"), "move_down_button"), 2);
    buttons->addStretch(1);
    body->addLayout(buttons);

    connect(add_button, &QPushButton::clicked, this, &TerminalsPage::_add_device);
    connect(edit_button_, &QPushButton::clicked, this, &TerminalsPage::_edit_device);
    connect(delete_button_, &QPushButton::clicked, this, &TerminalsPage::_delete_device);
    connect(test_button_, &QPushButton::clicked, this, &TerminalsPage::_test_selected);

    // Must exist before the first update_buttons below, which asks it whether a test is running.
    tester_ = new ConnectionTester(this);
    // The end of a test has to enable the test button again without any change of selection.
    connect(tester_, &ConnectionTester::busy_changed, this, [this](bool busy) {
        update_buttons();
        Q_EMIT testing_changed(busy);
    });
    connect(up_button_, &QPushButton::clicked, this, [this] { _move_device(-1); });
    connect(down_button_, &QPushButton::clicked, this, [this] { _move_device(1); });
    connect(device_tree_, &QTreeWidget::itemSelectionChanged, this, &TerminalsPage::update_buttons);
    update_buttons();
}

// Every button here needs a selected terminal; a running test holds back only the test button, so
// the list can still be edited meanwhile.
void TerminalsPage::update_buttons() {
    const bool selected = _selected_index().has_value();
    edit_button_->setEnabled(selected);
    delete_button_->setEnabled(selected);
    test_button_->setEnabled(selected && !tester_->busy());
    up_button_->setEnabled(selected);
    down_button_->setEnabled(selected);
}

void TerminalsPage::select_row(int index) {
    // An index outside the table gives a null item, and the selection stays as it was.
    if (QTreeWidgetItem* row = device_tree_->topLevelItem(index)) {
        device_tree_->setCurrentItem(row);
        row->setSelected(true);
        device_tree_->scrollToItem(row);
    }
}

// Gives the list position of the selected row, or nothing. The handlers index the device list with
// it directly and rely on the range check made here.
std::optional<int> TerminalsPage::_selected_index() const {
    const QList<QTreeWidgetItem*> selected = device_tree_->selectedItems();
    if (selected.isEmpty()) return std::nullopt;
    const int index = device_tree_->indexOfTopLevelItem(selected.front());
    // The table can lag behind the list until it is redrawn: with 4 rows shown and 3 devices left,
    // row 3 is refused.
    if (index < 0 || static_cast<std::size_t>(index) >= config_.devices.size()) return std::nullopt;
    return index;
}

// Rebuilds the whole table from the list and leaves no row selected, so a caller that wants to
// keep the selection must call select_row afterwards.
void TerminalsPage::show_devices() {
    device_tree_->clear();
    QList<QTreeWidgetItem*> rows;
    rows.reserve(static_cast<qsizetype>(config_.devices.size()));
    // Terminals that are not enabled stay in the list, drawn in the palette's colour for disabled
    // text.
    const QColor greyed = palette().color(QPalette::Disabled, QPalette::Text);
    for (const Device& device : config_.devices) {
        const std::array<std::string, 5> cells = device_row(device);
        auto* row = new QTreeWidgetItem;
        for (int column = 0; column < static_cast<int>(cells.size()); ++column) {
            row->setText(column, qstr(cells[column]));
            row->setTextAlignment(column, COLUMNS[column].alignment);
            if (!device.enabled) row->setForeground(column, greyed);
        }
        rows.push_back(row);
    }
    // Added in one call, so the view is told once rather than for each row. The tree owns the
    // items from here on.
    device_tree_->addTopLevelItems(rows);
    device_tree_->clearSelection();
    device_tree_->setCurrentItem(nullptr);
}

// Opens the editor for the terminal at the position, or an empty one when there is none. The
// dialog works on a copy, so the list stays untouched until a caller stores the result; an empty
// result means there is nothing to store.
std::optional<Device> TerminalsPage::run_editor(std::optional<std::size_t> position) {
    std::optional<Device> device;
    if (position) device = config_.devices[*position];
    DeviceDialog dialog(window(), device);
    dialog.set_taken_names(names_taken(config_.devices, position));
    // One test at a time: the editor's test waits for the page's to end.
    dialog.set_test_blocked(tester_->busy());
    // exec runs an event loop of its own, in which a page test can end. The value set above covers
    // the moment of opening, and this connection the time after it.
    const QMetaObject::Connection blocking =
        connect(tester_, &ConnectionTester::busy_changed, &dialog, &DeviceDialog::set_test_blocked);
    dialog.exec();
    disconnect(blocking);
    return dialog.result;
}

bool TerminalsPage::testing() const {
    return tester_->busy();
}

namespace {

// Every terminal where it was.
DeviceOrigin unchanged_origin(std::size_t count) {
    // A count of 3 gives 0, 1, 2. The callers then append, erase or swap entries exactly as they
    // do in the device list.
    DeviceOrigin origin;
    for (std::size_t i = 0; i < count; ++i) origin.emplace_back(i);
    return origin;
}

}  // namespace

void TerminalsPage::_add_device() {
    const std::optional<Device> added = run_editor(std::nullopt);
    if (!added) return;
    // Built before the push_back, while the size is still the old one. With 3 terminals the result
    // is 0, 1, 2 and an empty entry for the new one.
    DeviceOrigin origin = unchanged_origin(config_.devices.size());
    origin.emplace_back(std::nullopt);
    config_.devices.push_back(*added);
    Q_EMIT devices_changed(origin);
    // The new terminal is the one the clerk works on next.
    select_row(static_cast<int>(config_.devices.size()) - 1);
}

void TerminalsPage::_edit_device() {
    const std::optional<int> index = _selected_index();
    // A double-click comes here without passing the edit button, so a missing selection is
    // possible and gets a message.
    if (!index) {
        dialogs::information(window(), QStringLiteral("กรุณาเลือกเครื่องที่ต้องการแก้ไข"));
        return;
    }
    const auto position = static_cast<std::size_t>(*index);
    std::optional<Device> edited = run_editor(position);
    // The position is checked again because events were handled while the editor was open, and the
    // list may have become shorter.
    if (!edited || position >= config_.devices.size()) return;
    // What the file held for this terminal beyond the editor's fields stays.
    edited->stored = std::move(config_.devices[position].stored);
    // The entry is overwritten only after edited_device has returned, as the call still takes the
    // former entry as its second argument.
    config_.devices[position] = edited_device(std::move(*edited), config_.devices[position]);
    Q_EMIT devices_changed(unchanged_origin(config_.devices.size()));
    select_row(*index);
}

// Nothing changes until the question is answered with yes. The list and the origin lose the same
// position: deleting 1 of 3 terminals at position 1 leaves the origin 0, 2.
void TerminalsPage::_delete_device() {
    const std::optional<int> index = _selected_index();
    if (!index) return;
    const auto position = static_cast<std::size_t>(*index);
    if (!dialogs::ask_yes_no(window(), qstr(delete_question(config_.devices[position])))) return;
    DeviceOrigin origin = unchanged_origin(config_.devices.size());
    origin.erase(origin.begin() + static_cast<std::ptrdiff_t>(position));
    config_.devices.erase(config_.devices.begin() + static_cast<std::ptrdiff_t>(position));
    Q_EMIT devices_changed(origin);
}

// The offset is -1 for up and 1 for down. When move_device reports false, no signal is sent and
// the selection stays.
void TerminalsPage::_move_device(int offset) {
    const std::optional<int> index = _selected_index();
    if (!index || !move_device(config_.devices, *index, offset)) return;
    DeviceOrigin origin = unchanged_origin(config_.devices.size());
    // Mirrors the exchange in the list: moving position 2 up among 4 terminals gives the origin 0,
    // 2, 1, 3.
    std::swap(origin[static_cast<std::size_t>(*index)],
              origin[static_cast<std::size_t>(*index + offset)]);
    Q_EMIT devices_changed(origin);
    // Selected again, so that repeated clicks keep moving the same terminal.
    select_row(*index + offset);
}

void TerminalsPage::_test_selected() {
    const std::optional<int> index = _selected_index();
    if (!index) {
        dialogs::information(window(), QStringLiteral("กรุณาเลือกเครื่องก่อน"));
        return;
    }
    // The tester is shared by the whole page, and a second start is refused while one test runs.
    if (tester_->busy()) return;
    // A copy, because the result arrives through a callback when the list may already have
    // changed. The message then still speaks of the terminal that was tested.
    const Device device = config_.devices[static_cast<std::size_t>(*index)];
    tester_->start(device, config_.timeout, [this, device](const ConnectionCheck& check) {
        if (check.ok)
            dialogs::information(window(), qstr(tab_test_success(device, check.info)));
        else
            dialogs::error(window(), qstr(tab_test_failure(device, check.error)));
    });
}

}  // namespace marendo::gui

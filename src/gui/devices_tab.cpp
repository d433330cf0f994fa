/*
 * Builds the scanner page, a table of the configured devices beside a column of buttons, and
 * handles adding, editing, deleting, reordering and testing them. config_data.devices holds the
 * real state; the table and the separate device_list are views that _refresh_devices rebuilds from
 * it. A table row's position equals its device's index, and _selected_index relies on this to turn
 * a selection into an index. A handler that changes the vector saves the settings, then refreshes,
 * which also drops the table's selection.
 */
#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui/app.hpp"
#include "gui/device_dialog.hpp"
#include "gui/dialogs.hpp"
#include "gui/qt_text.hpp"
#include "gui/theme.hpp"
#include "marendo/device_form.hpp"

namespace marendo::gui {

namespace {

// Smallest button width, counted in average characters of the button's font.
constexpr int BUTTON_CHARS = 18;
constexpr int MIN_COLUMN_WIDTH = 50;

struct Column {
    const char* heading;
    int width;
    Qt::Alignment alignment;
};

// Column order must match the cells device_row returns, since _refresh_devices pairs the two by
// index. The headings are UTF-8, hence fromUtf8 where they are read.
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
    DoubleClickFilter(QObject* parent, std::function<void()> action)
        : QObject(parent), action_(std::move(action)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonDblClick &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            // The filter is the context object of the queued call, so a call still pending when
            // the table and its filter are destroyed is dropped instead of running.
            QMetaObject::invokeMethod(this, action_, Qt::QueuedConnection);
        }
        // The base class returns false, so the view still receives the double-click and does its
        // own selection handling.
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> action_;
};

// The button has no parent yet; it gets one when the layout it is added to is installed on the
// page.
QPushButton* column_button(const QString& text, const char* object_name) {
    auto* button = new QPushButton(text);
    button->setObjectName(QLatin1String(object_name));
    const int wanted = QFontMetrics(button->font()).averageCharWidth() * BUTTON_CHARS;
    // A long caption wins over the common width: with 7-pixel average characters the wish is 7 *
    // 18 = 126, but a size hint of 140 gives 140.
    button->setMinimumWidth(std::max(wanted, button->sizeHint().width()));
    return button;
}

}  // namespace

void App::_build_devices_tab() {
    tab_devices_ = new QWidget;
    add_page(tab_devices_, "tab_devices", QStringLiteral("  เครื่องสแกน  "));
    auto* body = new QHBoxLayout(tab_devices_);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);

    device_tree = new QTreeWidget;
    device_tree->setObjectName(QStringLiteral("device_tree"));
    device_tree->setColumnCount(static_cast<int>(COLUMNS.size()));
    device_tree->setRootIsDecorated(false);
    device_tree->setItemsExpandable(false);
    device_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    device_tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    device_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    device_tree->setAllColumnsShowFocus(true);
    device_tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    apply_table_style(device_tree);
    QHeaderView* header = device_tree->header();
    header->setMinimumSectionSize(MIN_COLUMN_WIDTH);
    header->setSectionsMovable(false);
    auto* heading = new QTreeWidgetItem;
    for (int column = 0; column < static_cast<int>(COLUMNS.size()); ++column) {
        heading->setText(column, QString::fromUtf8(COLUMNS[column].heading));
        heading->setTextAlignment(column, COLUMNS[column].alignment);
    }
    // The tree takes ownership of the heading item. The sections resized below exist because the
    // column count was set earlier.
    device_tree->setHeaderItem(heading);
    for (int column = 0; column < static_cast<int>(COLUMNS.size()); ++column)
        header->resizeSection(column, COLUMNS[column].width);
    // Mouse events of an item view arrive at its viewport, so a filter on the tree itself would
    // miss them. The tree is the filter's parent and deletes it.
    device_tree->viewport()->installEventFilter(
        new DoubleClickFilter(device_tree, [this] { _edit_device(); }));
    body->addWidget(device_tree, 1);
    body->addSpacing(12);

    auto* buttons = new QVBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    // Puts the same gap above and below a button, so neighbours end up twice that apart: 4 + 4 = 8
    // pixels in the upper group, 2 + 2 = 4 between the two move buttons.
    auto add = [&](QPushButton* button, int around) {
        buttons->addSpacing(around);
        buttons->addWidget(button);
        buttons->addSpacing(around);
        return button;
    };
    auto* add_button = add(column_button(QStringLiteral("เพิ่มเครื่อง"), "add_device_button"), 4);
    auto* edit_button = add(column_button(QStringLiteral("แก้ไข"), "edit_device_button"), 4);
    auto* delete_button = add(column_button(QStringLiteral("ลบ"), "delete_device_button"), 4);
    auto* test_button = add(column_button(QStringLiteral("ทดสอบเชื่อมต่อ"), "test_device_button"), 4);
    auto* separator = new QFrame;
    separator->setObjectName(QStringLiteral("device_buttons_separator"));
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    buttons->addSpacing(8);
    buttons->addWidget(separator);
    buttons->addSpacing(8);
    auto* up_button = add(column_button(QStringLiteral("เลื่อนขึ้น"), "move_up_button"), 2);
    auto* down_button = add(column_button(QStringLiteral("เลื่อนลง"), "move_down_button"), 2);
    // The stretch takes the spare height, keeping the buttons at the top of the column.
    buttons->addStretch(1);
    body->addLayout(buttons);

    connect(add_button, &QPushButton::clicked, this, &App::_add_device);
    connect(edit_button, &QPushButton::clicked, this, &App::_edit_device);
    connect(delete_button, &QPushButton::clicked, this, &App::_delete_device);
    connect(test_button, &QPushButton::clicked, this, &App::_test_selected);
    connect(up_button, &QPushButton::clicked, this, [this] { _move_device(-1); });
    connect(down_button, &QPushButton::clicked, this, [this] { _move_device(1); });
}

// Gives the index into config_data.devices of the selected table row, or nothing without a table
// or a selection. The upper bound check covers a table that still shows more rows than the vector
// now has.
std::optional<int> App::_selected_index() const {
    if (device_tree == nullptr) return std::nullopt;
    const QList<QTreeWidgetItem*> selected = device_tree->selectedItems();
    if (selected.isEmpty()) return std::nullopt;
    const int index = device_tree->indexOfTopLevelItem(selected.front());
    if (index < 0 || static_cast<std::size_t>(index) >= config_data.devices.size())
        return std::nullopt;
    return index;
}

// Rebuilds both views from the settings. Either widget may still be null, so each is guarded on
// its own.
void App::_refresh_devices() {
    if (device_tree != nullptr) {
        device_tree->clear();
        QList<QTreeWidgetItem*> rows;
        rows.reserve(static_cast<qsizetype>(config_data.devices.size()));
        for (const Device& device : config_data.devices) {
            const std::array<std::string, 5> cells = device_row(device);
            auto* row = new QTreeWidgetItem;
            for (int column = 0; column < static_cast<int>(cells.size()); ++column) {
                row->setText(column, qstr(cells[column]));
                row->setTextAlignment(column, COLUMNS[column].alignment);
            }
            rows.push_back(row);
        }
        // The rows are added in one call, in vector order, and the tree takes ownership of them.
        device_tree->addTopLevelItems(rows);
        device_tree->clearSelection();
        // With neither a selected nor a current row left, _selected_index returns nothing until a
        // row is picked again.
        device_tree->setCurrentItem(nullptr);
    }
    if (device_list != nullptr) {
        device_list->clear();
        for (const Device& device : config_data.devices)
            device_list->addItem(qstr(device_list_text(device)));
        // Rows were just added one per device, so the row number is a valid index into the vector.
        for (int row = 0; row < device_list->count(); ++row)
            if (config_data.devices[static_cast<std::size_t>(row)].enabled)
                device_list->item(row)->setSelected(true);
    }
}

void App::_add_device() {
    DeviceDialog dialog(this, std::nullopt);
    dialog.exec();
    // Without a result the settings stay as they were, and nothing is saved or redrawn.
    if (!dialog.result) return;
    config_data.devices.push_back(*dialog.result);
    _save_config();
    _refresh_devices();
}

// Runs from the button and from the double-click filter. The latter also fires on empty space, so
// having no selection is an ordinary case and gets a message.
void App::_edit_device() {
    const std::optional<int> index = _selected_index();
    if (!index) {
        dialogs::information(this, QStringLiteral("กรุณาเลือกเครื่องที่ต้องการแก้ไข"));
        return;
    }
    const auto position = static_cast<std::size_t>(*index);
    DeviceDialog dialog(this, config_data.devices[position]);
    dialog.exec();
    // exec() runs its own event loop, so the vector may have shrunk meanwhile. With position 2 and
    // only two devices left, the edit is dropped instead of writing past the end.
    if (!dialog.result || position >= config_data.devices.size()) return;
    config_data.devices[position] = *dialog.result;
    _save_config();
    _refresh_devices();
}

// Without a selection this does nothing, not even show a message; otherwise the device goes once
// the question is answered with Yes.
void App::_delete_device() {
    const std::optional<int> index = _selected_index();
    if (!index) return;
    const auto position = static_cast<std::size_t>(*index);
    if (!dialogs::ask_yes_no(this, qstr(delete_question(config_data.devices[position])))) return;
    config_data.devices.erase(config_data.devices.begin() + static_cast<std::ptrdiff_t>(position));
    _save_config();
    _refresh_devices();
}

// Moves the selected device by offset, -1 for up and 1 for down. When move_device returns false,
// nothing is saved and the selection stays.
void App::_move_device(int offset) {
    const std::optional<int> index = _selected_index();
    if (!index || !move_device(config_data.devices, *index, offset)) return;
    _save_config();
    _refresh_devices();
    // The refresh cleared the selection, so it is put back on the device's new row: from row 2
    // with offset -1 that is row 1. Repeated clicks therefore keep moving the same device.
    if (QTreeWidgetItem* moved = device_tree->topLevelItem(*index + offset)) {
        device_tree->setCurrentItem(moved);
        moved->setSelected(true);
        device_tree->scrollToItem(moved);
    }
}

void App::_test_selected() {
    const std::optional<int> index = _selected_index();
    if (!index) {
        dialogs::information(this, QStringLiteral("กรุณาเลือกเครื่องก่อน"));
        return;
    }
    // A copy, so the result texts below describe the very device that was tested, even if the
    // vector changes in the meantime.
    const Device device = config_data.devices[static_cast<std::size_t>(*index)];
    ConnectionCheck check;
    {
        // The inner scope ends the busy cursor before a result box opens. The check runs
        // synchronously, so this handler waits for it to return.
        BusyCursor busy(this);
        check = check_connection(device, config_data.timeout);
    }
    if (check.ok)
        dialogs::information(this, qstr(tab_test_success(device, check.info)));
    else
        dialogs::error(this, qstr(tab_test_failure(device, check.error)));
}

}  // namespace marendo::gui

// The terminals page and the terminal editor: the table and its buttons, add,
// edit, delete and move with their saves and the download list's selection,
// and both connection tests against the simulated terminal.

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPalette>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include "gui/app.hpp"
#include "gui/device_dialog.hpp"
#include "gui/dialogs.hpp"
#include "gui/download_page.hpp"
#include "gui/qt_text.hpp"
#include "gui/support/gui_fixture.hpp"
#include "gui/terminals_page.hpp"
#include "gui/theme.hpp"
#include "marendo/base/secret.hpp"
#include "marendo/core/connection_check.hpp"
#include "marendo/core/device_form.hpp"
#include "marendo/core/hikvision.hpp"
#include "marendo/core/layout.hpp"
#include "support/sim_terminal.hpp"

using marendo::Device;
using marendo::Json;
using marendo::gui::App;
using marendo::gui::DeviceDialog;
using marendo::gui::qstr;
using marendo::gui::dialogs::Kind;
using marendo::testing::child;
using marendo::testing::GuiFixture;
using marendo::testing::on_next_modal;
using marendo::testing::SimTerminal;

namespace {

// Drives the terminals table and the terminal editor through a running App and compares the copies
// of the terminal list: config_data.devices in memory, the table and the download list, and the
// settings file. The editor holds the click that opens it until it closes, so with_dialog arms a
// callback first and the test's steps run inside that callback. Message boxes are recorded by the
// fixture, and the answer to a question has to be queued before the click that asks it. Connection
// tests talk to a SimTerminal and finish later, so their boxes are awaited with the QTRY macros.
const QString BAD_LOGIN =
    QStringLiteral("Username หรือ Password ไม่ถูกต้อง (401) — ตรวจสอบบัญชีผู้ใช้ที่ตั้งไว้ของเครื่องนี้");

// The default password is the one the simulated terminal accepts, so a test that wants a refused
// login has to pass another. `read` follows `enabled`, which means a terminal switched off here
// also starts unticked in the download list.
Device terminal(const std::string& name, const std::string& host, std::int64_t port,
                bool enabled = true, const std::string& password = "demo12345") {
    Device device;
    device.name = name;
    device.host = host;
    device.port = port;
    device.password = password;
    device.enabled = enabled;
    device.read = enabled;  // as a new terminal is ticked
    return device;
}

// The middle terminal is switched off, so the ticks start as rows 0 and 2. Many expectations below
// are worked out from this order, and changing it here changes them all.
std::vector<Device> three_terminals() {
    return {terminal("ประตูหน้า", "10.0.0.1", 80), terminal("โรงอาหาร", "10.0.0.2", 8080, false),
            terminal("ประตูหลัง", "10.0.0.3", 81)};
}

// Settings written compactly, so that any save by the program (which indents)
// changes the file's bytes.
void write_devices(const GuiFixture& fx, const std::vector<Device>& devices,
                   std::int64_t timeout = 15) {
    Json list = Json::array();
    for (const Device& device : devices) list.push_back(device.to_dict());
    Json settings = Json::object();
    settings["devices"] = list;
    // The time-out is in seconds. It is what the tab's connection test goes by, while the editor's
    // own test ignores it.
    settings["timeout"] = timeout;
    fx.write_config(settings.dump());
}

QTreeWidget* device_tree(const App& app) {
    return child<QTreeWidget>(app, "device_tree");
}

QListWidget* device_list(const App& app) {
    return child<QListWidget>(app, "device_list");
}

// The row selected in the table, -1 for none.
int selected_row(const App& app) {
    // This goes by the selection and not by the current item: after clearSelection a row can still
    // be current, yet the answer is -1.
    const QList<QTreeWidgetItem*> selected = device_tree(app)->selectedItems();
    return selected.isEmpty() ? -1 : device_tree(app)->indexOfTopLevelItem(selected.front());
}

QStringList table_column(const App& app, int column) {
    QStringList cells;
    for (int row = 0; row < device_tree(app)->topLevelItemCount(); ++row)
        cells << device_tree(app)->topLevelItem(row)->text(column);
    return cells;
}

QStringList list_texts(const App& app) {
    QStringList texts;
    for (int row = 0; row < device_list(app)->count(); ++row)
        texts << device_list(app)->item(row)->text();
    return texts;
}

// The rows ticked "อ่าน": the terminals a run reads.
QList<int> ticked_rows(const App& app) {
    QList<int> rows;
    for (int row = 0; row < device_list(app)->count(); ++row)
        if (device_list(app)->item(row)->checkState() == Qt::Checked) rows << row;
    return rows;
}

// The settings' side of ticked_rows: that one reads the check boxes, this one the `read` flags in
// memory. Comparing the two shows whether the list and the settings have drifted apart.
QList<int> read_rows(const App& app) {
    QList<int> rows;
    for (std::size_t i = 0; i < app.config_data.devices.size(); ++i)
        if (app.config_data.devices[i].read) rows << static_cast<int>(i);
    return rows;
}

QStringList names(const std::vector<Device>& devices) {
    QStringList out;
    for (const Device& device : devices) out << qstr(device.name);
    return out;
}

// The file is read anew on each call, so a match proves that the change was saved and not only
// held in memory.
QStringList stored_names(const GuiFixture& fx) {
    QStringList out;
    const Json settings = fx.read_config();
    for (const Json& device : settings.at("devices"))
        out << qstr(device.at("name").get<std::string>());
    return out;
}

// The table and the download list show the settings, the list's ticks are
// exactly the terminals the settings read and no table row is selected.
void check_widgets_follow_settings(const App& app) {
    QCOMPARE(table_column(app, 0), names(app.config_data.devices));
    QStringList expected_list;
    // The expected line is built here by hand: "name  —  host:port", with two blanks on each side
    // of the dash and a suffix for a terminal that is switched off. A change of the list's format
    // has to be made here too.
    for (const Device& device : app.config_data.devices)
        expected_list << qstr(device.name + "  —  " + device.host + ":" +
                              std::to_string(device.port) + (device.enabled ? "" : "  (ปิดใช้งาน)"));
    QCOMPARE(list_texts(app), expected_list);
    QCOMPARE(ticked_rows(app), read_rows(app));
}

void select_row(App& app, int row) {
    QTreeWidgetItem* item = device_tree(app)->topLevelItem(row);
    // A failed check returns from this helper only. The test is marked as failed, but its caller
    // carries on with whatever row was selected before.
    QVERIFY(item != nullptr);
    // The selection is set without the mouse, so this works wherever the row is scrolled to. The
    // buttons and selected_row go by the selection, not by the current item.
    device_tree(app)->setCurrentItem(item);
    item->setSelected(true);
}

QPushButton* tab_button(App& app, const char* name) {
    auto* button = app.tab_devices()->findChild<QPushButton*>(QLatin1String(name));
    // QVERIFY cannot be used in a function that returns a value, so a wrong name ends the whole
    // program here and no null pointer reaches the callers.
    if (button == nullptr) qFatal("no button %s", name);
    return button;
}

void click(App& app, const char* button) {
    QTest::mouseClick(tab_button(app, button), Qt::LeftButton);
}

template <class T = QWidget>
T* in_dialog(DeviceDialog* dialog, const char* name) {
    return child<T>(*dialog, name);
}

// Replaces the text of the named entries by typing into them.
void type_into(DeviceDialog* dialog, std::initializer_list<std::pair<const char*, QString>> texts) {
    for (const auto& [object_name, text] : texts) {
        auto* entry = dialog->findChild<QLineEdit*>(QLatin1String(object_name));
        QVERIFY2(entry != nullptr, object_name);
        // The old text is removed as a user would remove it, by selecting and deleting. An empty
        // replacement counts as ASCII below and types nothing, which leaves the entry empty.
        entry->selectAll();
        entry->del();
        // Key clicks know ASCII only; Thai text goes in as a paste would.
        const bool ascii =
            std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 128; });
        if (ascii)
            QTest::keyClicks(entry, text);
        else
            entry->insert(text);
    }
}

// Closes a dialog the test left open (after a failed check), so a failing test
// ends instead of waiting in exec().
struct CloseIfOpen {
    DeviceDialog* dialog;
    ~CloseIfOpen() {
        // Rejecting ends the editor's event loop, and with it the click that opened the editor.
        // Visibility is checked first, because most callbacks have already closed the dialog
        // themselves.
        if (dialog != nullptr && dialog->isVisible()) dialog->reject();
    }
};

// Opens the editor through `open`, runs `drive` on it and returns whether a
// DeviceDialog was seen at all.
bool with_dialog(const std::function<void()>& open,
                 const std::function<void(DeviceDialog*)>& drive) {
    bool seen = false;
    // The callback has to be armed before open() is called, since open() comes back only when the
    // editor has closed. It runs inside that call, which is why it may use this function's locals
    // by reference.
    on_next_modal([&](QWidget* modal) {
        auto* dialog = qobject_cast<DeviceDialog*>(modal);
        if (dialog == nullptr) {
            // Another kind of modal window is closed at once, so that it cannot block the test,
            // and does not count as the editor: the result stays false and the caller's QVERIFY
            // reports it.
            modal->close();
            return;
        }
        seen = true;
        // The guard is made before `drive` runs. A QVERIFY that fails in `drive` returns from
        // there at once, and the guard then closes the editor on the way out.
        CloseIfOpen guard{dialog};
        drive(dialog);
    });
    open();
    return seen;
}

}  // namespace

// The class has no fields: each test builds its own fixture and app, so no state passes between
// them here. Qt Test runs the private slots as tests, and a slot whose name ends in _data supplies
// the rows for the test it is named after.
class TestTerminalsPage final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void download_choice_follows_the_terminals();
    void a_name_in_the_list_is_refused_but_stored_duplicates_load();
    void buttons_need_a_selection_and_disabled_terminals_are_grey();
    void tab_table_and_button_column();
    void refresh_fills_table_and_download_list();
    void dialog_shape_and_defaults();
    void new_name_is_selected_and_https_moves_the_usual_port();

    void add_applies_the_field_rules_data();
    void add_applies_the_field_rules();
    void bad_fields_warn_and_keep_the_dialog_open();
    void cancel_escape_and_close_add_nothing_data();
    void cancel_escape_and_close_add_nothing();
    void enter_anywhere_confirms_data();
    void enter_anywhere_confirms();

    void edit_replaces_in_place();
    void double_click_edits_the_clicked_row();
    void edit_without_selection_informs();
    void delete_with_yes_and_no();
    void move_swaps_and_keeps_the_row_selected();
    void move_at_the_ends_changes_and_saves_nothing();
    void failed_save_keeps_the_change();

    void test_from_tab_against_simulated_terminal();
    void tab_test_uses_settings_timeout_dialog_uses_ten_seconds();
    void test_in_dialog_uses_typed_values_and_cancel_keeps_stored();
    void a_silent_terminal_never_freezes_the_window();
    void a_terminals_own_certificate_is_trusted_once_in_the_editor();
};

// The clerk's choice in the download list survives every change of the list:
// a new terminal is chosen, the others keep what the clerk gave them.
void TestTerminalsPage::download_choice_follows_the_terminals() {
    GuiFixture fx;
    write_devices(fx, three_terminals());
    auto app = fx.show_app();
    QCOMPARE(ticked_rows(*app), (QList<int>{0, 2}));
    // The clerk leaves the front door out of this month's run: kept in the
    // settings at once.
    QListWidget* list = device_list(*app);
    // Changing the item's check state reaches the same change handling as a tick by hand: the flag
    // in memory and the file are both checked right after it, with no save step between.
    list->item(0)->setCheckState(Qt::Unchecked);
    QCOMPARE(ticked_rows(*app), (QList<int>{2}));
    QVERIFY(!app->config_data.devices[0].read);
    QVERIFY(!marendo::AppConfig::load(fx.paths().config).devices[0].read);
    // A plain click on a row only highlights it: what is read stays.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list->visualItemRect(list->item(1)).center());
    // The highlight did move to row 1, so the click was received. That makes the unchanged ticks
    // on the next line mean something.
    QCOMPARE(list->currentRow(), 1);
    QCOMPARE(ticked_rows(*app), (QList<int>{2}));

    // Add: the new terminal is chosen, the front door still is not.
    QVERIFY(with_dialog([&] { click(*app, "add_device_button"); },
                        [&](DeviceDialog* dialog) {
                            type_into(dialog, {{"name_entry", QStringLiteral("ประตูข้าง")},
                                               {"host_entry", QStringLiteral("10.0.0.4")}});
                            QTest::keyClick(dialog, Qt::Key_Return);
                        }));
    QCOMPARE(names(app->config_data.devices),
             (QStringList{"ประตูหน้า", "โรงอาหาร", "ประตูหลัง", "ประตูข้าง"}));
    // Row 2 kept its tick and the new row 3 got one because a new terminal is enabled. Row 0 stays
    // unticked although it is enabled too, so the list is not simply ticked again from `enabled`.
    QCOMPARE(ticked_rows(*app), (QList<int>{2, 3}));
    // The new row is the one selected in the table, ready for the next step.
    QCOMPARE(selected_row(*app), 3);

    // Move the back door up: its choice goes with it.
    select_row(*app, 2);
    click(*app, "move_up_button");
    QCOMPARE(names(app->config_data.devices),
             (QStringList{"ประตูหน้า", "ประตูหลัง", "โรงอาหาร", "ประตูข้าง"}));
    // Before the move the ticks were on the back door (2) and the side door (3). The back door
    // changed places with the canteen, so its tick is now on row 1 and the canteen, now row 2, has
    // none.
    QCOMPARE(ticked_rows(*app), (QList<int>{1, 3}));

    // Delete the front door: the rest keep theirs.
    select_row(*app, 0);
    // The question is asked and answered inside the click, so the answer has to be waiting before
    // it.
    fx.dialogs().answer_next(true);
    click(*app, "delete_device_button");
    QCOMPARE(names(app->config_data.devices), (QStringList{"ประตูหลัง", "โรงอาหาร", "ประตูข้าง"}));
    // Every row moved up by one: the back door from 1 to 0 and the side door from 3 to 2. Ticks
    // kept by row number instead of by terminal would now be on the wrong rows.
    QCOMPARE(ticked_rows(*app), (QList<int>{0, 2}));

    // Edit the side door's address: still chosen, and still selected in the table.
    select_row(*app, 2);
    QVERIFY(with_dialog([&] { click(*app, "edit_device_button"); },
                        [&](DeviceDialog* dialog) {
                            type_into(dialog, {{"port_entry", QStringLiteral("8081")}});
                            QTest::keyClick(dialog, Qt::Key_Return);
                        }));
    QCOMPARE(app->config_data.devices[2].port, 8081);
    QCOMPARE(ticked_rows(*app), (QList<int>{0, 2}));
    QCOMPARE(selected_row(*app), 2);

    // Switching the canteen on chooses it; switching the back door off drops it.
    for (const int row : {1, 0}) {
        // Two edits, traced: the canteen (row 1) is switched on, which makes the ticks 0, 1 and 2;
        // then the back door (row 0) is switched off, which leaves 1 and 2. An edit that changes
        // `enabled` sets the tick with it, unlike the port edit above.
        select_row(*app, row);
        QVERIFY(with_dialog([&] { click(*app, "edit_device_button"); },
                            [&](DeviceDialog* dialog) {
                                QTest::mouseClick(in_dialog<QCheckBox>(dialog, "enabled_check"),
                                                  Qt::LeftButton);
                                QTest::keyClick(dialog, Qt::Key_Return);
                            }));
    }
    QCOMPARE(ticked_rows(*app), (QList<int>{1, 2}));
}

void TestTerminalsPage::a_name_in_the_list_is_refused_but_stored_duplicates_load() {
    GuiFixture fx;
    // A settings file from before names were checked holds the same name twice.
    std::vector<Device> devices = three_terminals();
    // The fourth terminal repeats the first one's name at another address. Loading has to accept
    // this, since the check on names belongs to the editor.
    devices.push_back(terminal("ประตูหน้า", "10.0.0.9", 80));
    write_devices(fx, devices);
    auto app = fx.show_app();
    QCOMPARE(table_column(*app, 0), (QStringList{"ประตูหน้า", "โรงอาหาร", "ประตูหลัง", "ประตูหน้า"}));

    // A new terminal may not take a name in the list, whatever its Latin case.
    bool stayed_open = false;
    QVERIFY(with_dialog(
        [&] { click(*app, "add_device_button"); },
        [&](DeviceDialog* dialog) {
            // The blanks around the name are there on purpose. The comparison goes by the trimmed
            // name and the warning quotes it trimmed, while the entry keeps the text exactly as
            // typed.
            type_into(dialog, {{"name_entry", QStringLiteral(" ประตูหลัง ")},
                               {"host_entry", QStringLiteral("10.0.0.5")}});
            QTest::mouseClick(in_dialog<QPushButton>(dialog, "ok_button"), Qt::LeftButton);
            stayed_open = dialog->isVisible();
            QCOMPARE(in_dialog<QLineEdit>(dialog, "name_entry")->text(),
                     QStringLiteral(" ประตูหลัง "));
            // Another name goes through.
            type_into(dialog, {{"name_entry", QStringLiteral("ประตูหลัง 2")}});
            QTest::mouseClick(in_dialog<QPushButton>(dialog, "ok_button"), Qt::LeftButton);
        }));
    QVERIFY(stayed_open);
    // One warning for two clicks on OK: the first name was refused, and the second went through
    // without a message.
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    const auto warning = fx.dialogs().shown().front();
    QCOMPARE(warning.kind, Kind::warning);
    QCOMPARE(warning.text, qstr(marendo::duplicate_name_warning("ประตูหลัง")));
    QVERIFY(warning.text.startsWith(QStringLiteral("มีเครื่องชื่อ “ประตูหลัง” อยู่แล้ว")));
    QCOMPARE(app->config_data.devices.back().name, std::string("ประตูหลัง 2"));

    // One of the stored duplicates can still be edited under its own name...
    fx.dialogs().clear();
    // Row 3 shares its name with row 0. An edit that keeps the name passes even so; otherwise a
    // stored duplicate could never have its port or address changed.
    select_row(*app, 3);
    QVERIFY(with_dialog([&] { click(*app, "edit_device_button"); },
                        [&](DeviceDialog* dialog) {
                            type_into(dialog, {{"port_entry", QStringLiteral("81")}});
                            QTest::keyClick(dialog, Qt::Key_Return);
                        }));
    QVERIFY(fx.dialogs().shown().empty());
    QCOMPARE(app->config_data.devices[3].port, 81);
    // ...but not renamed onto another terminal's name.
    select_row(*app, 3);
    QVERIFY(with_dialog([&] { click(*app, "edit_device_button"); },
                        [&](DeviceDialog* dialog) {
                            type_into(dialog, {{"name_entry", QStringLiteral("โรงอาหาร")}});
                            QTest::keyClick(dialog, Qt::Key_Return);
                            // The refused rename leaves the editor open, and nothing here closes
                            // it. The guard in with_dialog does that, as a cancel, so the stored
                            // name checked below is still the old one.
                            QVERIFY(dialog->isVisible());
                        }));
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    QCOMPARE(app->config_data.devices[3].name, std::string("ประตูหน้า"));
}

void TestTerminalsPage::buttons_need_a_selection_and_disabled_terminals_are_grey() {
    GuiFixture fx;
    write_devices(fx, three_terminals());
    auto app = fx.show_app();
    const char* needing[] = {"edit_device_button", "delete_device_button", "test_device_button",
                             "move_up_button", "move_down_button"};
    QCOMPARE(selected_row(*app), -1);
    for (const char* name : needing) QVERIFY2(!tab_button(*app, name)->isEnabled(), name);
    QVERIFY(tab_button(*app, "add_device_button")->isEnabled());

    QTreeWidget* tree = device_tree(*app);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                      tree->visualItemRect(tree->topLevelItem(1)).center());
    QCOMPARE(selected_row(*app), 1);
    for (const char* name : needing) QVERIFY2(tab_button(*app, name)->isEnabled(), name);
    // Clearing the selection leaves the current item alone. The buttons have to go grey again
    // here, so they must listen to the selection.
    tree->clearSelection();
    for (const char* name : needing) QVERIFY2(!tab_button(*app, name)->isEnabled(), name);

    // The canteen is switched off: greyed in the table and in the download list.
    const QColor grey = app->palette().color(QPalette::Disabled, QPalette::Text);
    for (int row = 0; row < 3; ++row) {
        // The comparisons below work in both directions: a terminal that is switched off has to be
        // grey in every column, and one that is switched on must not be grey in any.
        const bool enabled = app->config_data.devices[static_cast<std::size_t>(row)].enabled;
        for (int column = 0; column < tree->columnCount(); ++column)
            QCOMPARE(tree->topLevelItem(row)->foreground(column).color() == grey, !enabled);
        QCOMPARE(device_list(*app)->item(row)->foreground().color() == grey, !enabled);
    }
    // If the palette gave both states one colour, a grey row could not be told from the others, so
    // the two must differ.
    QVERIFY(grey != app->palette().color(QPalette::Active, QPalette::Text));
}

void TestTerminalsPage::tab_table_and_button_column() {
    GuiFixture fx;
    write_devices(fx, three_terminals());
    auto app = fx.show_app();
    // The page has to be the one in front before positions and widths are measured, because a page
    // behind another need not have its final layout.
    child<QTabWidget>(*app, "notebook")->setCurrentWidget(app->tab_devices());
    QTRY_VERIFY(app->tab_devices()->isVisible());

    QTreeWidget* tree = device_tree(*app);
    QVERIFY(tree != nullptr);
    QCOMPARE(tree->objectName(), QStringLiteral("device_tree"));
    QVERIFY(app->tab_devices()->isAncestorOf(tree));
    QCOMPARE(tree->columnCount(), 5);
    QVERIFY(!tree->rootIsDecorated());
    QCOMPARE(tree->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(tree->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    const QStringList headings = {QStringLiteral("ชื่อเครื่อง"), QStringLiteral("IP Address"),
                                  QStringLiteral("Port"), QStringLiteral("User Name"),
                                  QStringLiteral("ใช้งาน")};
    // The first four widths are exact. The last column takes up the space left over, so 70 is only
    // its lower limit.
    const int widths[] = {170, 125, 60, 115, 70};
    for (int column = 0; column < 5; ++column) {
        QCOMPARE(tree->headerItem()->text(column), headings[column]);
        if (column < 4)
            QCOMPARE(tree->columnWidth(column), widths[column]);
        else
            QVERIFY(tree->columnWidth(column) >= widths[column]);
    }
    QCOMPARE(tree->header()->minimumSectionSize(), 50);
    // Dragging a column's edge far to the left stops at 50 pixels.
    QHeaderView* header = tree->header();
    // The point is the last pixel of column 1, where the header takes hold of the edge between two
    // columns. From a width of 125 the drag goes 60 and then 110 pixels to the left; the second
    // would leave 15, so the width has to stop at the minimum of 50.
    const QPoint edge(header->sectionViewportPosition(1) + header->sectionSize(1) - 1,
                      header->height() / 2);
    QTest::mousePress(header->viewport(), Qt::LeftButton, {}, edge);
    QTest::mouseMove(header->viewport(), edge - QPoint(60, 0));
    QTest::mouseMove(header->viewport(), edge - QPoint(110, 0));
    QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, edge - QPoint(110, 0));
    QCOMPARE(tree->columnWidth(1), 50);
    QVERIFY(tree->header()->font().bold());
    QCOMPARE(tree->font().family(), marendo::gui::qfont(marendo::gui::FONT).family());
    QCOMPARE(tree->visualItemRect(tree->topLevelItem(0)).height(), marendo::gui::TABLE_ROW_HEIGHT);

    // Cells: texts and alignment (port and enabled centred).
    QCOMPARE(table_column(*app, 1), (QStringList{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    QCOMPARE(table_column(*app, 2), (QStringList{"80", "8080", "81"}));
    QCOMPARE(table_column(*app, 3), (QStringList{"admin", "admin", "admin"}));
    QCOMPARE(table_column(*app, 4), (QStringList{"ใช่", "ไม่", "ใช่"}));
    const QTreeWidgetItem* first = tree->topLevelItem(0);
    // Ports and the yes/no column are centred, the other texts start at the left.
    for (int column : {0, 1, 3})
        QVERIFY(Qt::Alignment(first->textAlignment(column)) & Qt::AlignLeft);
    for (int column : {2, 4})
        QVERIFY(Qt::Alignment(first->textAlignment(column)) & Qt::AlignHCenter);

    // One row at most: selecting another replaces the first.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                      tree->visualItemRect(tree->topLevelItem(0)).center());
    // Ctrl+click would add a second row in a table that allows several. With single selection it
    // replaces the first, so exactly one row is left.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      tree->visualItemRect(tree->topLevelItem(2)).center());
    QCOMPARE(tree->selectedItems().size(), 1);
    QCOMPARE(selected_row(*app), 2);

    // The button column, top to bottom, with the separator after the test button.
    const char* order[] = {"add_device_button",  "edit_device_button",       "delete_device_button",
                           "test_device_button", "device_buttons_separator", "move_up_button",
                           "move_down_button"};
    // The captions go with `order` by index, and the empty one stands at the separator's place,
    // where no text is compared. The "&" marks the letter that works as the button's shortcut.
    const QStringList texts = {QStringLiteral("เพิ่มเครื่อง (&A)"),
                               QStringLiteral("แก้ไข (&E)"),
                               QStringLiteral("ลบ (&D)"),
                               QStringLiteral("ทดสอบเชื่อมต่อ (&T)"),
                               QString(),
                               QStringLiteral("เลื่อนขึ้น (&U)"),
                               QStringLiteral("เลื่อนลง (&N)")};
    // Starting at -1 lets the first button sit at the very top of the page, since each widget must
    // begin below the previous bottom.
    int previous_bottom = -1;
    const int min_width =
        QFontMetrics(tab_button(*app, "add_device_button")->font()).averageCharWidth() * 18;
    for (int i = 0; i < 7; ++i) {
        auto* widget = app->tab_devices()->findChild<QWidget*>(QLatin1String(order[i]));
        QVERIFY2(widget != nullptr, order[i]);
        // Positions are mapped to the page, because geometry() is relative to a widget's direct
        // parent and could not be compared across nested layouts.
        const QRect place(widget->mapTo(app->tab_devices(), QPoint(0, 0)), widget->size());
        QVERIFY2(place.top() > previous_bottom, order[i]);
        // QRect::right() is the last pixel inside the table, so adding 1 gives the first pixel
        // outside it, and 12 more is the gap to the button column. With right() at 599, the
        // buttons begin at 612.
        QCOMPARE(place.left(), tree->geometry().right() + 1 + 12);
        previous_bottom = place.bottom();
        if (auto* button = qobject_cast<QPushButton*>(widget)) {
            QCOMPARE(button->text(), texts[i]);
            QVERIFY(button->width() >= min_width);
        } else {
            QCOMPARE(qobject_cast<QFrame*>(widget)->frameShape(), QFrame::HLine);
        }
    }
    // 4 pixels around the first buttons, 8 around the separator, 2 around the move buttons.
    auto top_of = [&](const char* name) {
        return app->tab_devices()
            ->findChild<QWidget*>(QLatin1String(name))
            ->mapTo(app->tab_devices(), QPoint(0, 0))
            .y();
    };
    auto bottom_of = [&](const char* name) {
        auto* w = app->tab_devices()->findChild<QWidget*>(QLatin1String(name));
        // Adding the height gives the first pixel below the widget, so top_of minus bottom_of is
        // the plain gap, with no correction by one.
        return w->mapTo(app->tab_devices(), QPoint(0, 0)).y() + w->height();
    };
    // Neighbouring paddings add up: 4 + 4 = 8 between the first buttons, 4 + 8 = 12 above the
    // separator, 8 + 2 = 10 below it and 2 + 2 = 4 between the move buttons.
    QCOMPARE(top_of("edit_device_button") - bottom_of("add_device_button"), 8);
    QCOMPARE(top_of("device_buttons_separator") - bottom_of("test_device_button"), 12);
    QCOMPARE(top_of("move_up_button") - bottom_of("device_buttons_separator"), 10);
    QCOMPARE(top_of("move_down_button") - bottom_of("move_up_button"), 4);
}

void TestTerminalsPage::refresh_fills_table_and_download_list() {
    GuiFixture fx;
    write_devices(fx, three_terminals());
    auto app = fx.make_app();
    QCOMPARE(device_tree(*app)->topLevelItemCount(), 3);
    QVERIFY(device_tree(*app)->selectedItems().isEmpty());
    QCOMPARE(selected_row(*app), -1);
    QCOMPARE(list_texts(*app), (QStringList{QStringLiteral("ประตูหน้า  —  10.0.0.1:80"),
                                            QStringLiteral("โรงอาหาร  —  10.0.0.2:8080  (ปิดใช้งาน)"),
                                            QStringLiteral("ประตูหลัง  —  10.0.0.3:81")}));
    QCOMPARE(ticked_rows(*app), (QList<int>{0, 2}));

    // A refresh shows the settings' ticks, the clerk's own among them, and
    // clears the table's selection.
    device_list(*app)->item(0)->setCheckState(Qt::Unchecked);
    // A row is selected only so that the refresh has a selection to clear.
    select_row(*app, 1);
    // Only `enabled` is changed, directly in memory. The ticks are expected to follow `read`, so
    // the canteen stays unticked although it is now on, and row 2 is the one tick left. The
    // table's last column follows `enabled` and shows the new states.
    app->config_data.devices[0].enabled = false;
    app->config_data.devices[1].enabled = true;
    app->_refresh_devices();
    QCOMPARE(ticked_rows(*app), (QList<int>{2}));
    QVERIFY(device_tree(*app)->selectedItems().isEmpty());
    QCOMPARE(table_column(*app, 4), (QStringList{"ไม่", "ใช่", "ใช่"}));
    check_widgets_follow_settings(*app);

    // An empty list leaves both widgets empty.
    app->config_data.devices.clear();
    app->_refresh_devices();
    QCOMPARE(device_tree(*app)->topLevelItemCount(), 0);
    QCOMPARE(device_list(*app)->count(), 0);
}

// A new terminal's stand-in name is selected, so typing replaces it; "ใช้ HTTPS"
// moves port 80 to 443 and back, and leaves any other port alone.
void TestTerminalsPage::new_name_is_selected_and_https_moves_the_usual_port() {
    GuiFixture fx;
    // The list starts empty, so the terminal added below is device 0 and its name cannot clash
    // with another.
    write_devices(fx, {});
    auto app = fx.show_app();
    const bool seen = with_dialog([&] { click(*app, "add_device_button"); },
                                  [&](DeviceDialog* dialog) {
                                      auto* name = in_dialog<QLineEdit>(dialog, "name_entry");
                                      // The focus arrives through the event loop after the editor
                                      // has opened, so it is awaited.
                                      QTRY_VERIFY(name->hasFocus());
                                      QCOMPARE(name->selectedText(), QStringLiteral("เครื่องใหม่"));
                                      name->insert(QStringLiteral("ประตูข้าง"));  // as typing does
                                      QCOMPARE(name->text(), QStringLiteral("ประตูข้าง"));

                                      auto* port = in_dialog<QLineEdit>(dialog, "port_entry");
                                      auto* https = in_dialog<QCheckBox>(dialog, "use_https_check");
                                      QTest::mouseClick(https, Qt::LeftButton);
                                      QCOMPARE(port->text(), QStringLiteral("443"));
                                      QTest::mouseClick(https, Qt::LeftButton);
                                      QCOMPARE(port->text(), QStringLiteral("80"));
                                      // From here on the port is neither 80 nor 443. The third
                                      // click leaves HTTPS ticked and the port at 8000, which is
                                      // the state the settings are compared with after OK.
                                      port->setText(QStringLiteral("8000"));
                                      QTest::mouseClick(https, Qt::LeftButton);
                                      QCOMPARE(port->text(), QStringLiteral("8000"));
                                      in_dialog<QPushButton>(dialog, "ok_button")->click();
                                  });
    QVERIFY(seen);
    QCOMPARE(app->config_data.devices.size(), std::size_t{1});
    QCOMPARE(qstr(app->config_data.devices[0].name), QStringLiteral("ประตูข้าง"));
    QCOMPARE(app->config_data.devices[0].port, 8000);
    QVERIFY(app->config_data.devices[0].use_https);

    // Editing an existing terminal leaves its name as it is, unselected.
    select_row(*app, 0);
    QVERIFY(with_dialog([&] { click(*app, "edit_device_button"); },
                        [&](DeviceDialog* dialog) {
                            QVERIFY(!in_dialog<QLineEdit>(dialog, "name_entry")->hasSelectedText());
                            in_dialog<QPushButton>(dialog, "cancel_button")->click();
                        }));
}

void TestTerminalsPage::dialog_shape_and_defaults() {
    GuiFixture fx;
    write_devices(fx, {});
    auto app = fx.show_app();
    // Set as the last step before the cancel, so it shows that the checks in the callback ran
    // through to the end, where `seen` only tells that the editor opened.
    bool checked = false;
    const bool seen = with_dialog(
        [&] { QTest::mouseClick(tab_button(*app, "add_device_button"), Qt::LeftButton); },
        [&](DeviceDialog* dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("ข้อมูลเครื่องสแกน"));
            QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
            QCOMPARE(QApplication::activeModalWidget(), static_cast<QWidget*>(dialog));
            // Equal minimum and maximum sizes mean that the dialog cannot be resized.
            QCOMPARE(dialog->minimumSize(), dialog->maximumSize());
            // The editor opens 60 pixels right of and below the top left corner of the window's
            // contents; the title bar and the frame are not counted.
            QCOMPARE(dialog->pos(), app->mapToGlobal(QPoint(0, 0)) + QPoint(60, 60));
            // A new terminal's values.
            QCOMPARE(in_dialog<QLineEdit>(dialog, "name_entry")->text(),
                     QStringLiteral("เครื่องใหม่"));
            QCOMPARE(in_dialog<QLineEdit>(dialog, "host_entry")->text(),
                     QStringLiteral("192.168.1.64"));
            QCOMPARE(in_dialog<QLineEdit>(dialog, "port_entry")->text(), QStringLiteral("80"));
            QCOMPARE(in_dialog<QLineEdit>(dialog, "username_entry")->text(),
                     QStringLiteral("admin"));
            QCOMPARE(in_dialog<QLineEdit>(dialog, "password_entry")->text(), QString());
            QVERIFY(!in_dialog<QCheckBox>(dialog, "use_https_check")->isChecked());
            QVERIFY(in_dialog<QCheckBox>(dialog, "enabled_check")->isChecked());
            QCOMPARE(in_dialog<QCheckBox>(dialog, "use_https_check")->text(),
                     QStringLiteral("ใช้ HTTPS"));
            QCOMPARE(in_dialog<QCheckBox>(dialog, "enabled_check")->text(),
                     QStringLiteral("เปิดใช้งานเครื่องนี้"));
            // Masked password, one "*" per character.
            QTest::keyClicks(in_dialog<QLineEdit>(dialog, "password_entry"),
                             QStringLiteral("ab c"));
            // displayText() is what the entry paints, while text() would give the password itself.
            // Four stars for "ab c" show that the blank counts as a character too.
            QCOMPARE(in_dialog<QLineEdit>(dialog, "password_entry")->displayText(),
                     QStringLiteral("****"));
            // Labels left of their entries, row by row; entries 30 characters wide.
            const char* rows[][2] = {{"name_label", "name_entry"},
                                     {"host_label", "host_entry"},
                                     {"port_label", "port_entry"},
                                     {"username_label", "username_entry"},
                                     {"password_label", "password_entry"}};
            const QStringList labels = {QStringLiteral("ชื่อเครื่อง"), QStringLiteral("IP Address"),
                                        QStringLiteral("Port"), QStringLiteral("User Name"),
                                        QStringLiteral("Password")};
            int previous = -1;
            for (int i = 0; i < 5; ++i) {
                auto* label = dialog->findChild<QLabel*>(QLatin1String(rows[i][0]));
                auto* entry = dialog->findChild<QLineEdit*>(QLatin1String(rows[i][1]));
                QVERIFY(label != nullptr && entry != nullptr);
                QCOMPARE(label->text(), labels[i]);
                // The right edge is the last pixel inside the label, hence the extra 1: a label
                // ending at 99 and an entry starting at 110 have 10 pixels between them.
                QVERIFY(entry->geometry().left() - label->geometry().right() - 1 >= 10);
                QVERIFY(entry->geometry().top() > previous);
                previous = entry->geometry().bottom();
                QVERIFY(entry->width() >= QFontMetrics(entry->font()).averageCharWidth() * 30);
            }
            // Buttons in a row at the right: test, OK, cancel.
            QCOMPARE(in_dialog<QPushButton>(dialog, "test_button")->text(),
                     QStringLiteral("ทดสอบเชื่อมต่อ"));
            QCOMPARE(in_dialog<QPushButton>(dialog, "ok_button")->text(), QStringLiteral("ตกลง"));
            QCOMPARE(in_dialog<QPushButton>(dialog, "cancel_button")->text(),
                     QStringLiteral("ยกเลิก"));
            QVERIFY(in_dialog<QPushButton>(dialog, "test_button")->geometry().right() <
                    in_dialog<QPushButton>(dialog, "ok_button")->geometry().left());
            QVERIFY(in_dialog<QPushButton>(dialog, "ok_button")->geometry().right() <
                    in_dialog<QPushButton>(dialog, "cancel_button")->geometry().left());
            // This leaves 14 free pixels at the right: in a dialog 400 wide the button's last
            // pixel is 385, and 386 to 399 stay empty.
            QCOMPARE(in_dialog<QPushButton>(dialog, "cancel_button")->geometry().right(),
                     dialog->width() - 14 - 1);
            QVERIFY(in_dialog<QPushButton>(dialog, "ok_button")->geometry().top() -
                        in_dialog<QCheckBox>(dialog, "enabled_check")->geometry().bottom() - 1 >=
                    14);
            // Qt makes push buttons in a dialog auto-default, so Enter would press the one with
            // the focus. All three have that turned off, because here Enter has to confirm
            // wherever the focus is, even on the cancel or the test button.
            for (QPushButton* button : {in_dialog<QPushButton>(dialog, "test_button"),
                                        in_dialog<QPushButton>(dialog, "ok_button"),
                                        in_dialog<QPushButton>(dialog, "cancel_button")})
                QVERIFY(!button->autoDefault() && !button->isDefault());
            checked = true;
            in_dialog<QPushButton>(dialog, "cancel_button")->click();
        });
    QVERIFY(seen);
    QVERIFY(checked);
    QVERIFY(app->config_data.devices.empty());
}

void TestTerminalsPage::add_applies_the_field_rules_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("want_name");
    QTest::addColumn<QString>("want_host");
    // Qt Test wants the exact type of the column in each row, which is why the ports below are
    // written as qint64(80) and not as plain numbers.
    QTest::addColumn<qint64>("want_port");
    QTest::addColumn<QString>("want_username");

    // The host is trimmed first and the name is filled from it afterwards, so the blanks typed
    // around the address get into neither.
    QTest::newRow("empty name takes the host") << ""
                                               << " 10.1.1.9 "
                                               << "80"
                                               << "admin"
                                               << "pw" << true << "10.1.1.9"
                                               << "10.1.1.9" << qint64(80) << "admin";
    // The test ticks HTTPS before it types, which moves the port to 443. The emptied port still
    // ends as 80, so an empty entry does not follow the HTTPS box.
    QTest::newRow("empty port is 80") << "ประตู"
                                      << "cam.local"
                                      << ""
                                      << "admin"
                                      << "pw" << true << "ประตู"
                                      << "cam.local" << qint64(80) << "admin";
    // Blanks can be part of a password, so it goes through untouched, while name, port and user
    // name lose theirs: "  op  " becomes "op" and "  p w  " stays as it is.
    QTest::newRow("password keeps blanks, user name loses them")
        << " ประตู "
        << "10.1.1.9"
        << " 8080 "
        << "  op  "
        << "  p w  " << false << "ประตู"
        << "10.1.1.9" << qint64(8080) << "op";
    // The port has to be a whole number, but its range is not checked in the editor: -1 passes
    // here, and 70000 with a leading plus sign in the next row.
    QTest::newRow("negative port accepted") << "n"
                                            << "h"
                                            << "-1"
                                            << "admin"
                                            << "" << true << "n"
                                            << "h" << qint64(-1) << "admin";
    QTest::newRow("port beyond TCP accepted") << "n"
                                              << "h"
                                              << "+70000"
                                              << "admin"
                                              << "" << true << "n"
                                              << "h" << qint64(70000) << "admin";
}

void TestTerminalsPage::add_applies_the_field_rules() {
    QFETCH(QString, name);
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(bool, enabled);
    QFETCH(QString, want_name);
    QFETCH(QString, want_host);
    QFETCH(qint64, want_port);
    QFETCH(QString, want_username);

    GuiFixture fx;
    write_devices(fx, three_terminals());
    auto app = fx.show_app();
    const bool seen = with_dialog(
        [&] { click(*app, "add_device_button"); },
        [&](DeviceDialog* dialog) {
            // Ticked first: the box moves port 80 to 443, the typed port stays.
            in_dialog<QCheckBox>(dialog, "use_https_check")->setChecked(true);
            type_into(dialog, {{"name_entry", name},
                               {"host_entry", host},
                               {"port_entry", port},
                               {"username_entry", username},
                               {"password_entry", password}});
            // Set to the row's value and not toggled, so the outcome does not depend on how the
            // box started.
            in_dialog<QCheckBox>(dialog, "enabled_check")->setChecked(enabled);
            QTest::mouseClick(in_dialog<QPushButton>(dialog, "ok_button"), Qt::LeftButton);
        });
    QVERIFY(seen);
    QVERIFY(fx.dialogs().shown().empty());

    QCOMPARE(app->config_data.devices.size(), std::size_t{4});
    // A reference into the vector, good only while no terminal is added or removed. The steps
    // below just read it.
    const Device& added = app->config_data.devices.back();
    QCOMPARE(qstr(added.name), want_name);
    QCOMPARE(qstr(added.host), want_host);
    QCOMPARE(added.port, want_port);
    QCOMPARE(qstr(added.username), want_username);
    QCOMPARE(qstr(added.password), password);
    QVERIFY(added.use_https);
    QCOMPARE(added.enabled, enabled);
    check_widgets_follow_settings(*app);

    // Saved at once, the password as typed.
    const Json stored = fx.read_config().at("devices").back();
    QCOMPARE(qstr(stored.at("name").get<std::string>()), want_name);
    QCOMPARE(stored.at("port").get<std::int64_t>(), want_port);
    QCOMPARE(qstr(stored.at("username").get<std::string>()), want_username);
    QCOMPARE(qstr(marendo::deobfuscate(stored.at("password").get<std::string>())), password);
    QCOMPARE(stored.at("enabled").get<bool>(), enabled);
}

void TestTerminalsPage::bad_fields_warn_and_keep_the_dialog_open() {
    GuiFixture fx;
    write_devices(fx, three_terminals());
    // The file is compared byte for byte at the end. It was written without indentation, so even a
    // save with unchanged values would show.
    const std::string before = fx.read_config_text();
    auto app = fx.show_app();
    struct Step {
        QString host, port;
        QString warning;
    };
    // The third step has both fields wrong and expects the message about the address: the host is
    // checked before the port, and only the first problem is reported.
    const std::vector<Step> steps = {
        {QStringLiteral("10.0.0.9"), QStringLiteral("abc"), QStringLiteral("Port ต้องเป็นตัวเลข")},
        {QStringLiteral("10.0.0.9"), QStringLiteral("80.5"), QStringLiteral("Port ต้องเป็นตัวเลข")},
        {QStringLiteral("   "), QStringLiteral("abc"), QStringLiteral("กรุณากรอก IP Address")},
        {QString(), QStringLiteral("80"), QStringLiteral("กรุณากรอก IP Address")},
    };
    const bool seen = with_dialog(
        [&] { click(*app, "add_device_button"); },
        [&](DeviceDialog* dialog) {
            for (const Step& step : steps) {
                // Cleared for every step, so that the count below covers just this step's two
                // clicks.
                fx.dialogs().clear();
                type_into(dialog, {{"name_entry", QStringLiteral("x")},
                                   {"host_entry", step.host},
                                   {"port_entry", step.port},
                                   {"password_entry", QStringLiteral(" s ")}});
                // OK and the connection test go through the same check of the fields, so each
                // button has to give the same warning. The test button must not start a connection
                // with values that were refused.
                for (QPushButton* button : {in_dialog<QPushButton>(dialog, "ok_button"),
                                            in_dialog<QPushButton>(dialog, "test_button")}) {
                    QTest::mouseClick(button, Qt::LeftButton);
                    QVERIFY(dialog->isVisible());
                    // `result` is filled only when the editor is confirmed. As long as it is
                    // empty, the caller has nothing to add.
                    QVERIFY(!dialog->result.has_value());
                    QCOMPARE(in_dialog<QLineEdit>(dialog, "host_entry")->text(), step.host);
                    QCOMPARE(in_dialog<QLineEdit>(dialog, "port_entry")->text(), step.port);
                    QCOMPARE(in_dialog<QLineEdit>(dialog, "password_entry")->text(),
                             QStringLiteral(" s "));
                }
                // One warning per click, over the dialog, and nothing else (no connection test).
                QCOMPARE(fx.dialogs().shown().size(), std::size_t{2});
                for (const auto& shown : fx.dialogs().shown()) {
                    QCOMPARE(shown.kind, Kind::warning);
                    QCOMPARE(shown.title, QStringLiteral("Marendo"));
                    QCOMPARE(shown.text, step.warning);
                    // The warning has to belong to the editor and not to the main window, which is
                    // blocked while the modal editor is open.
                    QCOMPARE(shown.parent_at_show, static_cast<QWidget*>(dialog));
                }
            }
            in_dialog<QPushButton>(dialog, "cancel_button")->click();
        });
    QVERIFY(seen);
    QCOMPARE(app->config_data.devices.size(), std::size_t{3});
    QCOMPARE(fx.read_config_text(), before);
}

void TestTerminalsPage::cancel_escape_and_close_add_nothing_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("cancel") << "cancel";
    QTest::newRow("escape") << "escape";
    QTest::newRow("close") << "close";
}

void TestTerminalsPage::cancel_escape_and_close_add_nothing() {
    QFETCH(QString, how);
    GuiFixture fx;
    write_devices(fx, three_terminals());
    const std::string before = fx.read_config_text();
    auto app = fx.show_app();
    // An existing terminal is edited, so a change that slipped through would show as another name
    // and address, not only as an extra row.
    select_row(*app, 1);
    bool closed = false;
    const bool seen = with_dialog(
        [&] { click(*app, "edit_device_button"); },
        [&](DeviceDialog* dialog) {
            type_into(dialog, {{"name_entry", QStringLiteral("changed")},
                               {"host_entry", QStringLiteral("10.9.9.9")}});
            if (how == QLatin1String("cancel"))
                QTest::mouseClick(in_dialog<QPushButton>(dialog, "cancel_button"), Qt::LeftButton);
            if (how == QLatin1String("escape"))
                QTest::keyClick(in_dialog<QLineEdit>(dialog, "host_entry"), Qt::Key_Escape);
            if (how == QLatin1String("close")) dialog->close();
            // Recorded before the guard in with_dialog closes whatever is still open; read any
            // later, it would be true in every case.
            closed = !dialog->isVisible();
            QVERIFY(!dialog->result.has_value());
        });
    QVERIFY(seen);
    QVERIFY(closed);
    QCOMPARE(names(app->config_data.devices), (QStringList{"ประตูหน้า", "โรงอาหาร", "ประตูหลัง"}));
    QCOMPARE(app->config_data.devices[1].host, std::string("10.0.0.2"));
    QCOMPARE(fx.read_config_text(), before);
    QVERIFY(fx.dialogs().shown().empty());
}

void TestTerminalsPage::enter_anywhere_confirms_data() {
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    for (const char* focus : {"name_entry", "password_entry", "use_https_check", "test_button",
                              "cancel_button", "ok_button"})
        QTest::newRow(focus) << QString::fromLatin1(focus) << int(Qt::Key_Return);
    // The keypad's Enter is a key code of its own, so a dialog that handles only Return would miss
    // it.
    QTest::newRow("keypad enter on the test button") << "test_button" << int(Qt::Key_Enter);
}

void TestTerminalsPage::enter_anywhere_confirms() {
    QFETCH(QString, focus);
    QFETCH(int, key);
    GuiFixture fx;
    write_devices(fx, three_terminals());
    auto app = fx.show_app();
    select_row(*app, 0);
    const bool seen =
        with_dialog([&] { click(*app, "edit_device_button"); },
                    [&](DeviceDialog* dialog) {
                        type_into(dialog, {{"name_entry", QStringLiteral("ผ่าน Enter")}});
                        auto* target = dialog->findChild<QWidget*>(focus);
                        QVERIFY(target != nullptr);
                        target->setFocus();
                        // A real keypad sends its Enter together with the keypad modifier, so the
                        // simulated key does the same.
                        const Qt::KeyboardModifiers modifiers =
                            key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
                        QTest::keyClick(target, Qt::Key(key), modifiers);
                        QVERIFY(!dialog->isVisible());
                        QVERIFY(dialog->result.has_value());
                    });
    QVERIFY(seen);
    // Confirmed, not tested: no connection box.
    QVERIFY(fx.dialogs().shown().empty());
    QCOMPARE(app->config_data.devices[0].name, std::string("ผ่าน Enter"));
    // value(0) gives an empty text when the list is empty, so a save that did not happen fails the
    // comparison and does not end the program.
    QCOMPARE(stored_names(fx).value(0), QStringLiteral("ผ่าน Enter"));
}

void TestTerminalsPage::edit_replaces_in_place() {
    GuiFixture fx;
    write_devices(fx, three_terminals());
    auto app = fx.show_app();
    select_row(*app, 1);
    const bool seen = with_dialog(
        [&] { QTest::mouseClick(tab_button(*app, "edit_device_button"), Qt::LeftButton); },
        [&](DeviceDialog* dialog) {
            // The fields start with the stored values.
            QCOMPARE(in_dialog<QLineEdit>(dialog, "name_entry")->text(),
                     QStringLiteral("โรงอาหาร"));
            QCOMPARE(in_dialog<QLineEdit>(dialog, "host_entry")->text(),
                     QStringLiteral("10.0.0.2"));
            QCOMPARE(in_dialog<QLineEdit>(dialog, "port_entry")->text(), QStringLiteral("8080"));
            QCOMPARE(in_dialog<QLineEdit>(dialog, "password_entry")->text(),
                     QStringLiteral("demo12345"));
            QVERIFY(!in_dialog<QCheckBox>(dialog, "enabled_check")->isChecked());
            // Only the name and the port are typed. The address and the password are not touched,
            // and the checks after OK show that they come through the editor unchanged.
            type_into(dialog, {{"name_entry", QStringLiteral("ห้องครัว")},
                               {"port_entry", QStringLiteral("9000")}});
            in_dialog<QCheckBox>(dialog, "enabled_check")->setChecked(true);
            QTest::mouseClick(in_dialog<QPushButton>(dialog, "ok_button"), Qt::LeftButton);
        });
    QVERIFY(seen);
    QCOMPARE(names(app->config_data.devices), (QStringList{"ประตูหน้า", "ห้องครัว", "ประตูหลัง"}));
    const Device& edited = app->config_data.devices[1];
    QCOMPARE(edited.host, std::string("10.0.0.2"));
    QCOMPARE(edited.port, std::int64_t{9000});
    QCOMPARE(edited.password, std::string("demo12345"));
    QVERIFY(edited.enabled);
    check_widgets_follow_settings(*app);
    // Switching the canteen on in the editor also ticked it, so all three terminals are now read.
    QCOMPARE(ticked_rows(*app), (QList<int>{0, 1, 2}));
    QCOMPARE(stored_names(fx), (QStringList{"ประตูหน้า", "ห้องครัว", "ประตูหลัง"}));
    QCOMPARE(fx.read_config().at("devices").at(1).at("port").get<int>(), 9000);
}

void TestTerminalsPage::double_click_edits_the_clicked_row() {
    GuiFixture fx;
    write_devices(fx, three_terminals());
    auto app = fx.show_app();
    // The mouse events below go to positions in the table, so its page has to be in front and laid
    // out first.
    child<QTabWidget>(*app, "notebook")->setCurrentWidget(app->tab_devices());
    QTRY_VERIFY(device_tree(*app)->isVisible());
    // It has two uses: it tells which terminal the editor opened on, and it ends the wait in the
    // first callback, because it is empty until the editor has been driven.
    QString opened_on;
    const bool seen = with_dialog(
        [&] {
            QTreeWidget* tree = device_tree(*app);
            const QPoint at = tree->visualItemRect(tree->topLevelItem(2)).center();
            // A single click goes first, as with a real mouse, and it selects the row that the
            // editor is to open on.
            QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
            // The editor opens from the event loop, after the click has been handled.
            QTRY_VERIFY_WITH_TIMEOUT(!opened_on.isEmpty(), 5000);
        },
        [&](DeviceDialog* dialog) {
            opened_on = in_dialog<QLineEdit>(dialog, "name_entry")->text();
            type_into(dialog, {{"name_entry", QStringLiteral("แก้จากดับเบิลคลิก")}});
            in_dialog<QPushButton>(dialog, "ok_button")->click();
        });
    QVERIFY(seen);
    QCOMPARE(opened_on, QStringLiteral("ประตูหลัง"));
    QCOMPARE(names(app->config_data.devices),
             (QStringList{"ประตูหน้า", "โรงอาหาร", "แก้จากดับเบิลคลิก"}));

    // The edited row stays selected, ready for the next step.
    QCOMPARE(selected_row(*app), 2);
    // A double-click on the empty part of the table, with no row selected, asks for one.
    device_tree(*app)->clearSelection();
    QCOMPARE(selected_row(*app), -1);
    // A point 5 pixels above the bottom of the viewport, below the three rows. The next line makes
    // sure that no row is there.
    const QPoint empty(10, device_tree(*app)->viewport()->height() - 5);
    QVERIFY(device_tree(*app)->itemAt(empty) == nullptr);
    QTest::mouseDClick(device_tree(*app)->viewport(), Qt::LeftButton, {}, empty);
    QTRY_COMPARE(fx.dialogs().shown().size(), std::size_t{1});
    QCOMPARE(fx.dialogs().shown().front().text, QStringLiteral("กรุณาเลือกเครื่องที่ต้องการแก้ไข"));
}

void TestTerminalsPage::edit_without_selection_informs() {
    GuiFixture fx;
    write_devices(fx, three_terminals());
    const std::string before = fx.read_config_text();
    auto app = fx.show_app();
    bool opened = false;
    // The watcher is armed only to notice an editor that should not open. It closes one if it
    // appears, so the test cannot hang.
    QPointer<QTimer> watch = on_next_modal([&](QWidget* modal) {
        opened = true;
        modal->close();
    });
    // The buttons wait for a selection; the operations themselves, reached
    // also by a double-click on the table's empty part, ask for one.
    QVERIFY(!tab_button(*app, "edit_device_button")->isEnabled());
    // Called directly, because a click on the disabled button would never reach the operation.
    app->tab_devices()->_edit_device();
    // The editor would have opened, and been closed by the watcher, inside the
    // click, which has returned: no editor.
    QVERIFY(!opened);
    // Removed so that it cannot catch a modal window later in the test. If the timer has already
    // been deleted, the QPointer is null and the delete does nothing.
    delete watch;
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    const auto box = fx.dialogs().shown().front();
    QCOMPARE(box.kind, Kind::information);
    QCOMPARE(box.title, QStringLiteral("Marendo"));
    QCOMPARE(box.text, QStringLiteral("กรุณาเลือกเครื่องที่ต้องการแก้ไข"));
    QCOMPARE(box.parent_at_show, static_cast<QWidget*>(app.get()));

    // Delete and move without a selection do nothing, silently.
    fx.dialogs().clear();
    // Unlike edit and test, these return without a box when no row is selected. Both directions of
    // the move are tried, and neither may touch the list or the file.
    app->tab_devices()->_delete_device();
    app->tab_devices()->_move_device(-1);
    app->tab_devices()->_move_device(1);
    QVERIFY(fx.dialogs().shown().empty());
    QCOMPARE(app->config_data.devices.size(), std::size_t{3});
    QCOMPARE(fx.read_config_text(), before);

    // The tab's test without a selection.
    app->tab_devices()->_test_selected();
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    QCOMPARE(fx.dialogs().shown().front().kind, Kind::information);
    QCOMPARE(fx.dialogs().shown().front().text, QStringLiteral("กรุณาเลือกเครื่องก่อน"));
}

void TestTerminalsPage::delete_with_yes_and_no() {
    GuiFixture fx;
    write_devices(fx, three_terminals());
    const std::string before = fx.read_config_text();
    auto app = fx.show_app();

    select_row(*app, 2);
    // Queued before the click: the question takes its answer while the click is still being
    // handled.
    fx.dialogs().answer_next(false);
    QTest::mouseClick(tab_button(*app, "delete_device_button"), Qt::LeftButton);
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    const auto question = fx.dialogs().shown().front();
    QCOMPARE(question.kind, Kind::question);
    QCOMPARE(question.title, QStringLiteral("Marendo"));
    QCOMPARE(question.text, QStringLiteral("ลบเครื่อง “ประตูหลัง” (10.0.0.3) ใช่หรือไม่?"));
    QCOMPARE(question.parent_at_show, static_cast<QWidget*>(app.get()));
    QCOMPARE(app->config_data.devices.size(), std::size_t{3});
    QCOMPARE(fx.read_config_text(), before);
    // Answering no changes nothing, the selection included, so the clerk can go on with the same
    // row.
    QCOMPARE(selected_row(*app), 2);

    fx.dialogs().clear();
    select_row(*app, 0);
    fx.dialogs().answer_next(true);
    QTest::mouseClick(tab_button(*app, "delete_device_button"), Qt::LeftButton);
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    QCOMPARE(fx.dialogs().shown().front().text,
             QStringLiteral("ลบเครื่อง “ประตูหน้า” (10.0.0.1) ใช่หรือไม่?"));
    QCOMPARE(names(app->config_data.devices), (QStringList{"โรงอาหาร", "ประตูหลัง"}));
    QCOMPARE(stored_names(fx), (QStringList{"โรงอาหาร", "ประตูหลัง"}));
    check_widgets_follow_settings(*app);
    // The canteen and the back door moved up to rows 0 and 1, and only the back door was ticked.
    QCOMPARE(ticked_rows(*app), (QList<int>{1}));
    // After a delete no row is selected. The next click on delete therefore cannot remove the
    // neighbour that moved into the empty place.
    QCOMPARE(selected_row(*app), -1);
}

void TestTerminalsPage::move_swaps_and_keeps_the_row_selected() {
    GuiFixture fx;
    write_devices(fx, three_terminals());
    auto app = fx.show_app();
    select_row(*app, 0);
    // The buttons are looked up once. The repeated clicks below work only because the moved
    // terminal stays selected, which keeps them enabled.
    QPushButton* down = tab_button(*app, "move_down_button");
    QPushButton* up = tab_button(*app, "move_up_button");

    QTest::mouseClick(down, Qt::LeftButton);
    QCOMPARE(names(app->config_data.devices), (QStringList{"โรงอาหาร", "ประตูหน้า", "ประตูหลัง"}));
    QCOMPARE(selected_row(*app), 1);
    QCOMPARE(stored_names(fx), names(app->config_data.devices));
    QCOMPARE(table_column(*app, 0), names(app->config_data.devices));
    // The front door moved from row 0 to row 1 with its tick, and the canteen came to row 0
    // without one.
    QCOMPARE(ticked_rows(*app), (QList<int>{1, 2}));

    // Repeated clicks keep moving the same terminal.
    QTest::mouseClick(down, Qt::LeftButton);
    QCOMPARE(names(app->config_data.devices), (QStringList{"โรงอาหาร", "ประตูหลัง", "ประตูหน้า"}));
    QCOMPARE(selected_row(*app), 2);
    // The same row numbers as after the first move, but the order is now canteen, back door, front
    // door: the two ticked terminals changed places.
    QCOMPARE(ticked_rows(*app), (QList<int>{1, 2}));

    QTest::mouseClick(up, Qt::LeftButton);
    QTest::mouseClick(up, Qt::LeftButton);
    QCOMPARE(names(app->config_data.devices), (QStringList{"ประตูหน้า", "โรงอาหาร", "ประตูหลัง"}));
    QCOMPARE(selected_row(*app), 0);
    QCOMPARE(stored_names(fx), names(app->config_data.devices));
    QCOMPARE(ticked_rows(*app), (QList<int>{0, 2}));
    QCOMPARE(list_texts(*app).at(1), QStringLiteral("โรงอาหาร  —  10.0.0.2:8080  (ปิดใช้งาน)"));
}

void TestTerminalsPage::move_at_the_ends_changes_and_saves_nothing() {
    GuiFixture fx;
    write_devices(fx, three_terminals());
    const std::string before = fx.read_config_text();
    auto app = fx.show_app();

    select_row(*app, 0);
    // The button is enabled, since a row is selected, and the move itself has to notice the end of
    // the list. It must not save then either, which the comparison of the bytes below shows.
    QTest::mouseClick(tab_button(*app, "move_up_button"), Qt::LeftButton);
    QCOMPARE(selected_row(*app), 0);
    select_row(*app, 2);
    QTest::mouseClick(tab_button(*app, "move_down_button"), Qt::LeftButton);
    QCOMPARE(selected_row(*app), 2);

    QCOMPARE(names(app->config_data.devices), (QStringList{"ประตูหน้า", "โรงอาหาร", "ประตูหลัง"}));
    QCOMPARE(fx.read_config_text(), before);
    QCOMPARE(ticked_rows(*app), (QList<int>{0, 2}));
    QVERIFY(fx.dialogs().shown().empty());
}

void TestTerminalsPage::failed_save_keeps_the_change() {
    GuiFixture fx;
    // The settings folder is a regular file, so nothing can be written below it.
    App app(fx.unwritable_config_paths());
    app.show();
    // With no settings file to read, the app starts with an empty list, so the terminal added next
    // is the only one.
    QVERIFY(app.config_data.devices.empty());

    const bool seen =
        with_dialog([&] { click(app, "add_device_button"); },
                    [&](DeviceDialog* dialog) {
                        type_into(dialog, {{"name_entry", QStringLiteral("ใหม่")},
                                           {"host_entry", QStringLiteral("10.0.0.7")}});
                        in_dialog<QPushButton>(dialog, "ok_button")->click();
                    });
    QVERIFY(seen);
    QCOMPARE(fx.dialogs().shown().size(), std::size_t{1});
    const auto box = fx.dialogs().shown().front();
    QCOMPARE(box.kind, Kind::error);
    QVERIFY2(box.text.startsWith(QStringLiteral("บันทึกไฟล์ตั้งค่าไม่สำเร็จ: ")), qPrintable(box.text));
    QCOMPARE(box.parent_at_show, static_cast<QWidget*>(&app));
    // Kept in memory and in both widgets.
    QCOMPARE(names(app.config_data.devices), (QStringList{"ใหม่"}));
    check_widgets_follow_settings(app);

    // The same for a delete.
    fx.dialogs().clear();
    select_row(app, 0);
    fx.dialogs().answer_next(true);
    click(app, "delete_device_button");
    // Counted by kind, because the delete's question has been recorded as well and shown() would
    // hold both.
    QCOMPARE(fx.dialogs().of_kind(Kind::error).size(), std::size_t{1});
    QVERIFY(app.config_data.devices.empty());
    QCOMPARE(device_tree(app)->topLevelItemCount(), 0);
    QCOMPARE(device_list(app)->count(), 0);
}

void TestTerminalsPage::test_from_tab_against_simulated_terminal() {
    SimTerminal sim({"--model", "DS-K1T342MFWX", "--serial", "SN-TAB-0001", "--name", "ประตูหน้า",
                     "--firmware", "V3.2.30"});
    GuiFixture fx;
    // Both entries point at the same simulated terminal and differ only in name and password, so
    // the second result can only come from the refused login.
    write_devices(fx, {terminal("ถูก", sim.host(), sim.port()),
                       terminal("ผิด", sim.host(), sim.port(), true, "nope")});
    const std::string before = fx.read_config_text();
    auto app = fx.show_app();

    select_row(*app, 0);
    QTest::mouseClick(tab_button(*app, "test_device_button"), Qt::LeftButton);
    // The check runs in the background and the click returns before the answer is there, so the
    // box is awaited.
    QTRY_COMPARE(fx.dialogs().shown().size(), std::size_t{1});
    // When the box appears, the busy cursor must already be gone and the button usable again;
    // otherwise the window would look busy behind a finished test.
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QVERIFY(tab_button(*app, "test_device_button")->isEnabled());
    auto box = fx.dialogs().shown().front();
    QCOMPARE(box.kind, Kind::information);
    QCOMPARE(box.title, QStringLiteral("Marendo"));
    QCOMPARE(box.text,
             QStringLiteral("เชื่อมต่อ 127.0.0.1 สำเร็จ\n\nรุ่น: DS-K1T342MFWX\nS/N: SN-TAB-0001"));
    QCOMPARE(box.parent_at_show, static_cast<QWidget*>(app.get()));

    fx.dialogs().clear();
    select_row(*app, 1);
    click(*app, "test_device_button");
    QTRY_COMPARE(fx.dialogs().shown().size(), std::size_t{1});
    QVERIFY(QApplication::overrideCursor() == nullptr);
    box = fx.dialogs().shown().front();
    QCOMPARE(box.kind, Kind::error);
    QCOMPARE(box.title, QStringLiteral("Marendo"));
    QCOMPARE(box.text, QStringLiteral("เชื่อมต่อ 127.0.0.1 ไม่สำเร็จ\n\n") + BAD_LOGIN);

    // A port where another kind of service answers.
    SimTerminal other({"--fault", "not-http"});
    // The terminal is exchanged in memory only and the widgets are refreshed by hand. Nothing is
    // saved on this way, so the comparison with the file at the end still holds.
    app->config_data.devices[1] = terminal("อื่น", other.host(), other.port());
    app->_refresh_devices();
    select_row(*app, 1);
    fx.dialogs().clear();
    click(*app, "test_device_button");
    QTRY_COMPARE(fx.dialogs().shown().size(), std::size_t{1});
    box = fx.dialogs().shown().front();
    QCOMPARE(box.kind, Kind::error);
    QVERIFY2(box.text.startsWith(QStringLiteral("เชื่อมต่อ 127.0.0.1 ไม่สำเร็จ\n\n")),
             qPrintable(box.text));
    // The wording of the reason is left open here, but there has to be one: the text must be
    // longer than its fixed beginning.
    QVERIFY(box.text.size() > QStringLiteral("เชื่อมต่อ 127.0.0.1 ไม่สำเร็จ\n\n").size());

    // Testing saves nothing.
    QCOMPARE(fx.read_config_text(), before);
}

void TestTerminalsPage::tab_test_uses_settings_timeout_dialog_uses_ten_seconds() {
    // Each answer comes 1.5 s late: too late for the settings' 1 s, in time for 10 s.
    SimTerminal sim({"--fault", "delay-ms:1500"});
    GuiFixture fx;
    // The last argument sets the time-out to 1 second, below the simulator's delay of 1.5 seconds,
    // so the tab's test has to fail.
    write_devices(fx, {terminal("ช้า", sim.host(), sim.port())}, 1);
    auto app = fx.show_app();
    QCOMPARE(app->config_data.timeout, std::int64_t{1});

    select_row(*app, 0);
    click(*app, "test_device_button");
    QTRY_COMPARE(fx.dialogs().shown().size(), std::size_t{1});
    QCOMPARE(fx.dialogs().shown().front().kind, Kind::error);
    QVERIFY(fx.dialogs().shown().front().text.startsWith(
        QStringLiteral("เชื่อมต่อ 127.0.0.1 ไม่สำเร็จ\n\n")));

    fx.dialogs().clear();
    select_row(*app, 0);
    const bool seen = with_dialog(
        [&] { click(*app, "edit_device_button"); },
        [&](DeviceDialog* dialog) {
            in_dialog<QPushButton>(dialog, "test_button")->click();
            // The wait is longer than the macro's usual 5 seconds, because the answers are late by
            // design and the editor's test may take up to its own ten seconds.
            QTRY_COMPARE_WITH_TIMEOUT(fx.dialogs().shown().size(), std::size_t{1}, 15000);
            QVERIFY(QApplication::overrideCursor() == nullptr);
            QCOMPARE(fx.dialogs().shown().front().kind, Kind::information);
            QVERIFY2(
                fx.dialogs().shown().front().text.startsWith(QStringLiteral("เชื่อมต่อสำเร็จ\n\n")),
                qPrintable(fx.dialogs().shown().front().text));
            in_dialog<QPushButton>(dialog, "cancel_button")->click();
        });
    QVERIFY(seen);
}

void TestTerminalsPage::test_in_dialog_uses_typed_values_and_cancel_keeps_stored() {
    SimTerminal sim({"--model", "DS-K1T671MF", "--serial", "SN-DLG-0002", "--name", "ประตูหลัง",
                     "--firmware", "V3.9.1"});
    GuiFixture fx;
    // Stored with another port and a wrong password; the test never uses them.
    const int closed_port = 1;
    // The stored entry could not connect: its port is not the simulator's and its password is
    // wrong. A success below therefore proves that the typed values were used.
    write_devices(fx, {terminal("เดิม", sim.host(), closed_port, true, "old")});
    const std::string before = fx.read_config_text();
    auto app = fx.show_app();
    select_row(*app, 0);

    const bool seen = with_dialog(
        [&] { click(*app, "edit_device_button"); },
        [&](DeviceDialog* dialog) {
            // Typed values that reach the terminal, but with the wrong password first.
            type_into(dialog, {{"port_entry", QString::number(sim.port())},
                               {"password_entry", QStringLiteral("wrong")}});
            QTest::mouseClick(in_dialog<QPushButton>(dialog, "test_button"), Qt::LeftButton);
            QTRY_COMPARE(fx.dialogs().shown().size(), std::size_t{1});
            QVERIFY(QApplication::overrideCursor() == nullptr);
            // A copy, not a reference: the list of boxes is cleared before the next test in the
            // editor, and the variable is then filled again.
            auto box = fx.dialogs().shown().front();
            QCOMPARE(box.kind, Kind::error);
            QCOMPARE(box.title, QStringLiteral("Marendo"));
            // The editor's message leaves out the address that the tab's message names. On success
            // it also adds the terminal's name and firmware, which the tab does not show.
            QCOMPARE(box.text, QStringLiteral("เชื่อมต่อไม่สำเร็จ\n\n") + BAD_LOGIN);
            QCOMPARE(box.parent_at_show, static_cast<QWidget*>(dialog));

            fx.dialogs().clear();
            type_into(dialog, {{"password_entry", QStringLiteral("demo12345")}});
            QTest::mouseClick(in_dialog<QPushButton>(dialog, "test_button"), Qt::LeftButton);
            QTRY_COMPARE(fx.dialogs().shown().size(), std::size_t{1});
            box = fx.dialogs().shown().front();
            QCOMPARE(box.kind, Kind::information);
            QCOMPARE(box.text, QStringLiteral("เชื่อมต่อสำเร็จ\n\nรุ่น: DS-K1T671MF\nชื่อเครื่อง: ประตูหลัง\n"
                                              "S/N: SN-DLG-0002\nFirmware: V3.9.1"));
            QCOMPARE(box.parent_at_show, static_cast<QWidget*>(dialog));
            // The test neither closes the dialog nor sets a result.
            QVERIFY(dialog->isVisible());
            QVERIFY(!dialog->result.has_value());
            QTest::mouseClick(in_dialog<QPushButton>(dialog, "cancel_button"), Qt::LeftButton);
        });
    QVERIFY(seen);
    QCOMPARE(app->config_data.devices.size(), std::size_t{1});
    // The typed port and password went to the connection test only. After the cancel the settings
    // still hold the old ones.
    QCOMPARE(app->config_data.devices[0].port, std::int64_t{closed_port});
    QCOMPARE(app->config_data.devices[0].password, std::string("old"));
    QCOMPARE(fx.read_config_text(), before);
}

namespace {

// A timer started now fires: the event loop is running.
void expect_event_loop_runs(QObject* context) {
    bool ticked = false;
    // The wait below handles events itself, so what would hold this timer back is a handler that
    // blocks the window's thread. Then the 2 seconds run out and the check fails.
    QTimer::singleShot(20, context, [&ticked] { ticked = true; });
    QTRY_VERIFY_WITH_TIMEOUT(ticked, 2000);
}

}  // namespace

void TestTerminalsPage::a_silent_terminal_never_freezes_the_window() {
    // A terminal that takes the connection and never answers, and a time-out
    // far longer than this test may take.
    auto sim =
        std::make_unique<SimTerminal>(std::vector<std::string>{"--fault", "delay-ms:600000"});
    GuiFixture fx;
    write_devices(fx, {terminal("เงียบ", sim->host(), sim->port())}, 600);
    auto app = fx.show_app();
    // Counts below are relative to this value, since a check started elsewhere in the same program
    // may still be running.
    const int before = marendo::running_connection_checks();
    auto* run = child<QPushButton>(*app, "button_run");
    QVERIFY(run->isEnabled());

    // In the editor: the dialog goes on handling events during the test, and
    // closing it returns at once, the test still waiting for its answer.
    select_row(*app, 0);
    bool seen = with_dialog([&] { click(*app, "edit_device_button"); },
                            [&](DeviceDialog* dialog) {
                                auto* test = in_dialog<QPushButton>(dialog, "test_button");
                                QTest::mouseClick(test, Qt::LeftButton);
                                // The check is counted as soon as the click returns, although the
                                // terminal has not answered, so starting it does not wait for the
                                // connection.
                                QCOMPARE(marendo::running_connection_checks(), before + 1);
                                QVERIFY(!test->isEnabled());
                                // Not only a greyed button: what the test waits for, and how long.
                                auto* status =
                                    dialog->findChild<QLabel*>(QStringLiteral("test_status"));
                                QVERIFY(status != nullptr && status->isVisible());
                                // The status names the editor's own limit of 10 seconds and not
                                // the 600 from the settings, so it tells the clerk how long this
                                // test can really take.
                                QVERIFY2(status->text().contains(qstr(sim->host())) &&
                                             status->text().contains(QStringLiteral("10 วินาที")),
                                         qPrintable(status->text()));
                                QVERIFY(QApplication::overrideCursor() != nullptr);
                                QCOMPARE(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
                                expect_event_loop_runs(dialog);
                                QVERIFY(dialog->isVisible());
                                // Cancelled while the check is still waiting. The editor must
                                // neither wait for it nor be kept open by it.
                                in_dialog<QPushButton>(dialog, "cancel_button")->click();
                            });
    QVERIFY(seen);
    // The check outlives its dialog and is still counted, while the cursor is given back at once
    // and no box is shown.
    QCOMPARE(marendo::running_connection_checks(), before + 1);
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QVERIFY(fx.dialogs().shown().empty());

    // From the tab: the window keeps running, and neither another test nor a
    // run can start meanwhile.
    select_row(*app, 0);
    click(*app, "test_device_button");
    // Two checks are running now: the one left by the closed editor and the tab's. The editor's
    // has a limit of ten seconds, so the steps up to the last count of two have to stay short.
    QCOMPARE(marendo::running_connection_checks(), before + 2);
    expect_event_loop_runs(app.get());
    QVERIFY(!tab_button(*app, "test_device_button")->isEnabled());
    QVERIFY(!run->isEnabled());
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
    // The buttons are disabled, so the operations are called directly. They have to refuse by
    // themselves while a check started from the tab is running.
    app->tab_main()->_start_download();
    QVERIFY(!app->run_alive());
    app->tab_devices()->_test_selected();
    QCOMPARE(marendo::running_connection_checks(), before + 2);
    select_row(*app, 0);
    seen = with_dialog([&] { click(*app, "edit_device_button"); },
                       [&](DeviceDialog* dialog) {
                           QVERIFY(!in_dialog<QPushButton>(dialog, "test_button")->isEnabled());
                           // The same in an editor opened meanwhile: its button is grey, and the
                           // direct call must not start a third check.
                           dialog->_test();
                           QCOMPARE(marendo::running_connection_checks(), before + 2);
                           in_dialog<QPushButton>(dialog, "cancel_button")->click();
                       });
    QVERIFY(seen);
    QVERIFY(fx.dialogs().shown().empty());

    // Closing the window asks nothing and does not wait.
    QVERIFY(app->close());
    // The app is destroyed while both checks still wait. They must not reach back into it when
    // they end, and the busy cursor, which belongs to the whole program, has to be taken off here.
    app.reset();
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QCOMPARE(marendo::running_connection_checks(), before + 2);

    // The terminal goes away: both tests end by themselves, and no box shows
    // for a window that is gone.
    sim.reset();
    // The simulator is destroyed just before this line, which breaks its connections. The count
    // has to come back to its starting value, so no check is left running after the test.
    QTRY_COMPARE_WITH_TIMEOUT(marendo::running_connection_checks(), before, 20000);
    QVERIFY(fx.dialogs().shown().empty());
}

// The simulated terminal's own certificate: the editor's test shows it with
// its fingerprint and the button that trusts it; trusted, the test passes and
// the key is kept with the terminal; another certificate later is refused by
// the terminal's name and shown for a new decision.
void TestTerminalsPage::a_terminals_own_certificate_is_trusted_once_in_the_editor() {
    const auto testdata = marendo::testing::source_dir() / "tools" / "isapi-sim" / "testdata";
    // Builds the simulator's arguments for answering over TLS with a certificate and its key from
    // the test data. Two terminals with different pairs stand for one terminal before and after
    // its certificate changed.
    const auto https = [&](const char* cert, const char* key) {
        return std::vector<std::string>{"--tls-cert", (testdata / cert).string(), "--tls-key",
                                        (testdata / key).string()};
    };
    SimTerminal own(https("cert.pem", "key.pem"));
    SimTerminal other(https("other-cert.pem", "other-key.pem"));
    // This belongs to cert.pem. If the test data gets a new certificate, this value has to be
    // replaced, and with a new key also the key value compared further down.
    const QString fingerprint = QStringLiteral(
        "76:D6:F9:12:E0:82:0E:84:81:ED:C1:04:0B:E4:11:D9:E8:9B:BF:4E:D1:E2:0E:67:55:F0:28:0F:FB:62:"
        "42:54");
    GuiFixture fx;
    Device door = terminal("ประตูหน้า", own.host(), own.port());
    door.use_https = true;
    write_devices(fx, {door});
    auto app = fx.show_app();
    select_row(*app, 0);

    bool seen = with_dialog(
        [&] { click(*app, "edit_device_button"); },
        [&](DeviceDialog* dialog) {
            auto* details = in_dialog<QLabel>(dialog, "certificate_details");
            auto* trust = in_dialog<QPushButton>(dialog, "trust_certificate_button");
            // The button that trusts a certificate is hidden until a test has met one that is not
            // trusted, so nothing can be trusted unseen.
            QVERIFY(!trust->isVisible());
            QTest::mouseClick(in_dialog<QPushButton>(dialog, "test_button"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(trust->isVisible(), 15000);
            QCOMPARE(trust->text(), QStringLiteral("เชื่อถือใบรับรองของเครื่องนี้"));
            QVERIFY2(details->text().contains(QStringLiteral("ลายนิ้วมือ SHA-256: ") + fingerprint),
                     qPrintable(details->text()));
            QVERIFY(details->text().contains(QStringLiteral("ออกให้: CN=127.0.0.1")));
            QVERIFY(fx.dialogs().shown().empty());  // said in the dialog, beside its button
            // With the details the dialog still fits the smallest office screen,
            // 1280 x 720 less a task bar.
            const auto frame = marendo::layout::USUAL_FRAME;
            // The details wrap over several lines and the dialog grows with them, so the layout is
            // awaited before the size is measured.
            QTRY_VERIFY(details->height() >= details->heightForWidth(details->width()));
            QVERIFY2(
                dialog->height() + frame.top + frame.bottom <= 680 &&
                    dialog->width() + frame.left + frame.right <= 1280,
                qPrintable(QStringLiteral("%1 x %2").arg(dialog->width()).arg(dialog->height())));

            // Trusting the certificate starts the test again by itself: the information box comes
            // without another click on the test button.
            QTest::mouseClick(trust, Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(fx.dialogs().shown().size(), std::size_t{1}, 15000);
            QCOMPARE(fx.dialogs().last()->kind, Kind::information);
            QVERIFY(!trust->isVisible());
            // Only OK writes the decision to the settings, together with the other fields of the
            // editor.
            QTest::mouseClick(in_dialog<QPushButton>(dialog, "ok_button"), Qt::LeftButton);
        });
    QVERIFY(seen);
    const Json stored = fx.read_config()["devices"][0];
    // value() with a default gives an empty text when the entry is missing, so an unsaved
    // fingerprint fails the comparison and throws nothing.
    QCOMPARE(qstr(stored.value("certificate_sha256", std::string())), fingerprint);
    QCOMPARE(qstr(stored.value("certificate_key", std::string())),
             QStringLiteral("sha256//Y/OSgAiujJEOnRYO4dc+aD6olulLHIcoUvAMamyyoMg="));

    // The same terminal later answers with another certificate.
    fx.dialogs().clear();
    select_row(*app, 0);
    seen = with_dialog(
        [&] { click(*app, "edit_device_button"); },
        [&](DeviceDialog* dialog) {
            // Only the port is changed, which leads to the second simulator. The entry is
            // otherwise the same and still carries the first certificate, so the answer has to be
            // treated as a changed one and not as a first meeting.
            type_into(dialog, {{"port_entry", QString::number(other.port())}});
            QTest::mouseClick(in_dialog<QPushButton>(dialog, "test_button"), Qt::LeftButton);
            auto* trust = in_dialog<QPushButton>(dialog, "trust_certificate_button");
            QTRY_VERIFY_WITH_TIMEOUT(trust->isVisible(), 15000);
            const QString text = in_dialog<QLabel>(dialog, "certificate_details")->text();
            QVERIFY2(text.startsWith(QStringLiteral("ใบรับรองของ ประตูหน้า เปลี่ยนไป")),
                     qPrintable(text));
            // The details show the new certificate's fingerprint, which begins differently from
            // the stored one, so the clerk decides on what the terminal presents now.
            QVERIFY(text.contains(QStringLiteral("ลายนิ้วมือ SHA-256: 89:A2:7F")));
            QTest::mouseClick(in_dialog<QPushButton>(dialog, "cancel_button"), Qt::LeftButton);
        });
    QVERIFY(seen);
    // The editor was cancelled without trusting the new certificate, so the first fingerprint is
    // still the one in force.
    QCOMPARE(app->config_data.devices[0].certificate_sha256, fingerprint.toStdString());
}

MARENDO_GUI_TEST_MAIN(TestTerminalsPage)
#include "test_terminals_page.moc"

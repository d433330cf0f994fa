// The main window on small office screens: run on an offscreen screen of
// 1280 x 720 (a 1920 x 1080 screen at 150 %), of 1280 x 680 (the same less
// a 40-pixel task bar) and of 1366 x 768 (the common laptop). Everything must
// fit and nothing may overlap.

#include <algorithm>
#include <vector>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>
#include <QTextEdit>
#include <QtTest>

#include "gui/app.hpp"
#include "gui/download_page.hpp"
#include "gui/format_page.hpp"
#include "gui/scrollable_frame.hpp"
#include "gui/support/gui_fixture.hpp"
#include "gui/terminals_page.hpp"
#include "marendo/core/hikvision.hpp"
#include "marendo/core/layout.hpp"

using marendo::gui::App;
using marendo::gui::ScrollableFrame;
using marendo::testing::child;
using marendo::testing::GuiFixture;

namespace {

QString text_of(const QRect& rect) {
    return QStringLiteral("%1,%2 %3x%4")
        .arg(rect.x())
        .arg(rect.y())
        .arg(rect.width())
        .arg(rect.height());
}

QString name_of(const QWidget* widget) {
    QString name = widget->objectName();
    if (name.isEmpty()) name = QString::fromLatin1(widget->metaObject()->className());
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        name += QStringLiteral(" \"%1\"").arg(label->text());
    return name;
}

// `widget` stands wholly inside the window and nothing above it hides it.
void expect_wholly_shown(const App& app, const QWidget* widget) {
    QVERIFY2(widget->isVisible(), qPrintable(name_of(widget)));
    const QRect in_window(widget->mapTo(&app, QPoint(0, 0)), widget->size());
    QVERIFY2(app.rect().contains(in_window),
             qPrintable(name_of(widget) + QStringLiteral(" at ") + text_of(in_window) +
                        QStringLiteral(" in ") + text_of(app.rect())));
    QCOMPARE(widget->visibleRegion().boundingRect(), widget->rect());
}

// The widgets the user reads or works in: every visible widget below `root`
// that a layout placed in the body or in one of its group boxes.
std::vector<QWidget*> controls_below(QWidget* root) {
    std::vector<QWidget*> found;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        // The focus ring stands around a control on purpose.
        if (!widget->isVisible() || widget->isWindow() || qobject_cast<QGroupBox*>(widget) ||
            widget->objectName() == QStringLiteral("focus_ring"))
            continue;
        QWidget* parent = widget->parentWidget();
        if (parent == root || qobject_cast<QGroupBox*>(parent)) found.push_back(widget);
    }
    return found;
}

// What is wrong with the controls of the scrolling `body`: one cut off at the
// right, narrower than it needs, or overlapping another. Empty when nothing is.
QString layout_faults(QWidget* body) {
    const std::vector<QWidget*> controls = controls_below(body);
    if (controls.size() < 20) return QStringLiteral("only %1 controls").arg(controls.size());
    const auto rect_in_body = [body](const QWidget* widget) {
        return QRect(widget->mapTo(body, QPoint(0, 0)), widget->size());
    };
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const QWidget* one = controls[i];
        const QRect one_rect = rect_in_body(one);
        if (one_rect.left() < 0 || one_rect.right() >= body->width())
            return QStringLiteral("%1 at %2 is cut off, the body is %3 wide")
                .arg(name_of(one), text_of(one_rect))
                .arg(body->width());
        // A label shows its whole text, a field has its smallest width.
        const auto* label = qobject_cast<const QLabel*>(one);
        if (label != nullptr && label->wordWrap()) {
            if (one->height() < label->heightForWidth(one->width()))
                return QStringLiteral("%1 is too low for its text").arg(name_of(one));
        } else {
            const int needs = label != nullptr
                                  ? label->sizeHint().width()
                                  : std::max(one->minimumWidth(), one->minimumSizeHint().width());
            if (one->width() < needs)
                return QStringLiteral("%1 is %2 wide, needs %3")
                    .arg(name_of(one))
                    .arg(one->width())
                    .arg(needs);
        }
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            const QWidget* other = controls[j];
            const QRect other_rect = rect_in_body(other);
            if (one_rect.intersects(other_rect))
                return QStringLiteral("%1 at %2 overlaps %3 at %4")
                    .arg(name_of(one), text_of(one_rect), name_of(other), text_of(other_rect));
        }
    }
    return {};
}

}  // namespace

class TestWindowFit final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void the_screen_is_a_small_one();
    void the_whole_frame_fits_the_screen();
    void every_page_shows_its_last_control_at_the_minimum_size();
    void the_format_page_does_not_overlap_at_the_minimum_width();
    void the_format_preview_stays_in_view_and_the_clerk_sizes_it();
    void the_terminal_list_shows_five_rows_on_a_laptop_screen();
};

void TestWindowFit::the_screen_is_a_small_one() {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY2(area.width() <= 1366 && area.height() <= 768, qPrintable(text_of(area)));
}

void TestWindowFit::the_whole_frame_fits_the_screen() {
    GuiFixture fx;
    auto app = fx.show_app();
    const QRect area = app->screen()->availableGeometry();
    QTRY_VERIFY2(
        area.contains(app->frameGeometry()),
        qPrintable(text_of(app->frameGeometry()) + QStringLiteral(" in ") + text_of(area)));
    // The width the design gives, as the screen has room for it.
    QCOMPARE(app->width(), std::max(900, app->minimumWidth()));
    // The usual frame of an office desktop fits around the smallest window too.
    const auto frame = marendo::layout::USUAL_FRAME;
    QVERIFY(app->minimumHeight() + frame.top + frame.bottom <= area.height());
    QVERIFY(app->minimumWidth() + frame.left + frame.right <= area.width());
    // And the window really goes that small.
    app->resize(app->minimumSize());
    QTRY_COMPARE(app->size(), app->minimumSize());
}

void TestWindowFit::every_page_shows_its_last_control_at_the_minimum_size() {
    GuiFixture fx;
    auto app = fx.show_app();
    app->resize(app->minimumSize());
    QTRY_COMPARE(app->size(), app->minimumSize());
    auto* notebook = child<QTabWidget>(*app, "notebook");
    struct Page {
        QWidget* page;
        std::vector<const char*> last;
    };
    const Page pages[] = {
        {app->tab_main(), {"button_run", "button_stop", "progress", "log_box"}},
        {app->tab_devices(), {"test_device_button", "move_up_button", "move_down_button"}},
        {app->tab_format(), {"button_refresh_preview", "button_save_format", "wheel_note"}},
    };
    for (const Page& page : pages) {
        notebook->setCurrentWidget(page.page);
        QTRY_VERIFY(page.page->isVisible());
        for (const char* name : page.last) expect_wholly_shown(*app, child<QWidget>(*app, name));
        expect_wholly_shown(*app, child<QWidget>(*app, "status_label"));
    }
    // The log keeps at least two lines in view.
    auto* log = child<QTextEdit>(*app, "log_box");
    notebook->setCurrentWidget(app->tab_main());
    QTRY_VERIFY(log->isVisible());
    QVERIFY(log->viewport()->height() >= 2 * QFontMetrics(log->font()).height());
}

void TestWindowFit::the_format_page_does_not_overlap_at_the_minimum_width() {
    GuiFixture fx;
    auto app = fx.show_app();
    auto* notebook = child<QTabWidget>(*app, "notebook");
    notebook->setCurrentWidget(app->tab_format());
    auto* scroller = child<ScrollableFrame>(*app, "format_scroller");
    QWidget* body = scroller->body();
    for (const int width : {app->minimumWidth(), app->minimumWidth() + 60, 900, 1260}) {
        app->resize(width, app->minimumHeight());
        QTRY_COMPARE(app->width(), width);
        // The page may lay itself out anew for the width; it settles.
        QTRY_COMPARE(layout_faults(body), QString());
    }
}

// Whatever the fields are scrolled to, the preview stays on screen under them,
// and the clerk drags the line between them to give it more room.
void TestWindowFit::the_format_preview_stays_in_view_and_the_clerk_sizes_it() {
    GuiFixture fx;
    auto app = fx.show_app();
    auto* notebook = child<QTabWidget>(*app, "notebook");
    notebook->setCurrentWidget(app->tab_format());
    auto* preview = child<QPlainTextEdit>(*app, "preview_box");
    QTRY_VERIFY(preview->isVisible());
    const int line = QFontMetrics(preview->font()).lineSpacing();
    const auto lines_shown = [&] { return preview->viewport()->height() / line; };
    expect_wholly_shown(*app, preview);
    QVERIFY2(lines_shown() >= 5, qPrintable(QString::number(lines_shown())));
    // Scrolling the fields to their end leaves it where it is.
    auto* scroller = child<ScrollableFrame>(*app, "format_scroller");
    const QRect before(preview->mapTo(app.get(), QPoint(0, 0)), preview->size());
    scroller->verticalScrollBar()->setValue(scroller->verticalScrollBar()->maximum());
    QCOMPARE(QRect(preview->mapTo(app.get(), QPoint(0, 0)), preview->size()), before);
    // The fields keep room of their own.
    QVERIFY(scroller->viewport()->height() >= 150);

    // The clerk drags the handle 40 pixels up: the preview grows by as much.
    auto* splitter = child<QSplitter>(*app, "format_splitter");
    QSplitterHandle* handle = splitter->handle(1);
    const QPoint grip = handle->rect().center();
    const auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, handle->mapToGlobal(at), Qt::LeftButton, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(handle, &event);
    };
    const int height_before = preview->height();
    send(QEvent::MouseButtonPress, grip, Qt::LeftButton);
    send(QEvent::MouseMove, grip - QPoint(0, 40), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, grip - QPoint(0, 40), Qt::NoButton);
    QTRY_COMPARE(preview->height(), height_before + 40);
    expect_wholly_shown(*app, preview);
}

// A 1366 x 768 laptop shows five terminals of the download list at once.
void TestWindowFit::the_terminal_list_shows_five_rows_on_a_laptop_screen() {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    if (area.height() < 768) QSKIP("a laptop screen is 768 pixels high");
    GuiFixture fx;
    marendo::Json devices = marendo::Json::array();
    for (int i = 1; i <= 7; ++i) {
        marendo::Device device;
        device.name = "ประตู " + std::to_string(i);
        device.host = "10.0.0." + std::to_string(i);
        devices.push_back(device.to_dict());
    }
    fx.write_config(marendo::Json{{"devices", devices}});
    auto app = fx.show_app();
    auto* list = child<QListWidget>(*app, "device_list");
    QTRY_VERIFY(list->isVisible());
    expect_wholly_shown(*app, list);
    int whole_rows = 0;
    for (int row = 0; row < list->count(); ++row)
        if (list->viewport()->rect().contains(list->visualItemRect(list->item(row)))) ++whole_rows;
    QVERIFY2(whole_rows >= 5, qPrintable(QString::number(whole_rows)));
}

MARENDO_GUI_TEST_MAIN(TestWindowFit)
#include "test_window_fit.moc"

#include "gui/connection_tester.hpp"

#include <system_error>
#include <utility>

#include <QApplication>
#include <QTimer>

namespace marendo::gui {

namespace {

// Often enough that the box follows the answer without a noticeable pause.
constexpr int POLL_INTERVAL_MS = 50;

}  // namespace

ConnectionTester::ConnectionTester(QObject* parent) : QObject(parent) {
    poll_timer_ = new QTimer(this);
    poll_timer_->setInterval(POLL_INTERVAL_MS);
    connect(poll_timer_, &QTimer::timeout, this, &ConnectionTester::poll);
}

ConnectionTester::~ConnectionTester() {
    set_busy_cursor(false);
}

bool ConnectionTester::start(const Device& device, std::int64_t timeout, Done done) {
    if (busy()) return false;
    try {
        pending_ = start_connection_check(device, timeout);
    } catch (const std::system_error& failure) {
        // No thread to be had: the outcome is that failure, at once.
        ConnectionCheck check;
        check.error = failure.what();
        if (done) done(check);
        return true;
    }
    done_ = std::move(done);
    set_busy_cursor(true);
    poll_timer_->start();
    Q_EMIT busy_changed(true);
    return true;
}

void ConnectionTester::poll() {
    if (!pending_) return;
    std::optional<ConnectionCheck> outcome = pending_->result();
    if (!outcome) return;
    poll_timer_->stop();
    pending_.reset();
    Done done = std::move(done_);
    done_ = nullptr;
    // The cursor comes back before the box, which waits for the user.
    set_busy_cursor(false);
    Q_EMIT busy_changed(false);
    if (done) done(*outcome);
}

void ConnectionTester::set_busy_cursor(bool shown) {
    if (shown == cursor_shown_) return;
    cursor_shown_ = shown;
    if (shown)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QApplication::restoreOverrideCursor();
}

}  // namespace marendo::gui

/*
 * Turns a FailureKind into Thai text for the user and builds the exception that carries such text.
 * explain_failure takes the long advice for a kind and appends the technical detail; a changed
 * certificate goes to certificate_changed_message instead, because that sentence has the
 * terminal's name inside it. short_reason is a separate switch over the same kinds, so a new kind
 * needs a case both there and in advice. Nothing here keeps state between calls.
 */
#include "marendo/base/http_error.hpp"

#include <utility>

namespace marendo {

// Leaves kind at its member initializer, FailureKind::other, so short_reason and explain_failure
// give their general wording for an error built this way.
HttpError::HttpError(const std::string& message, std::optional<int> status_, std::string body_)
    : std::runtime_error(message), status(status_), body(std::move(body_)) {}

// The initializers follow the order in which the members are declared, kind last, which is the
// order C++ runs them in whatever is written here.
HttpError::HttpError(FailureKind kind_, const std::string& message, std::optional<int> status_,
                     std::string body_)
    : std::runtime_error(message), status(status_), body(std::move(body_)), kind(kind_) {}

namespace {

// After "ใบรับรองของ {terminal} เปลี่ยนไป": what to do when a trusted
// certificate changed. Find out why before trusting again, since another
// device may answer at the address.
constexpr const char* CHANGED_ADVICE =
    "จากที่เชื่อถือไว้ จึงไม่ดึงข้อมูล — ถ้าเพิ่งเปลี่ยนเครื่องหรือต่ออายุใบรับรอง "
    "ให้เปิดแก้ไขเครื่องนี้ กดทดสอบการเชื่อมต่อ ตรวจลายนิ้วมือ SHA-256 ใหม่กับหน้าตั้งค่าของเครื่อง "
    "แล้วกดเชื่อถือใบรับรองอีกครั้ง ถ้าไม่ได้เปลี่ยนอะไร อาจมีอุปกรณ์อื่นตอบแทนที่ IP Address นี้ "
    "ให้ตรวจสอบเครือข่ายก่อน";

// What happened, then what the user can look at.
const char* advice(FailureKind kind) {
    // Without a default label, a compiler that checks enum switches can point out a kind that has
    // no case.
    switch (kind) {
        case FailureKind::refused:
            return "เครื่องปฏิเสธการเชื่อมต่อ — ตรวจสอบ IP Address และ Port ว่าตรงกับเครื่อง "
                   "(HTTP ปกติใช้ 80, HTTPS ใช้ 443)";
        case FailureKind::timed_out:
            return "เครื่องไม่ตอบภายในเวลาที่กำหนด — ตรวจสอบว่าเครื่องเปิดอยู่ ต่อสายแลนหรือเครือข่ายอยู่ "
                   "และ IP Address ถูกต้อง";
        case FailureKind::name_not_found:
            return "ไม่พบชื่อเครื่องนี้ในเครือข่าย — ตรวจสอบการสะกด IP Address หรือชื่อเครื่อง";
        case FailureKind::tls:
            return "เชื่อมต่อแบบ HTTPS ไม่สำเร็จ — ตรวจสอบการตั้งค่า \"ใช้ HTTPS\" ให้ตรงกับเครื่อง "
                   "และ Port (HTTPS ปกติใช้ 443, HTTP ใช้ 80)";
        case FailureKind::certificate:
            return "ใบรับรอง HTTPS ของเครื่องไม่ผ่านการตรวจสอบ — ตรวจสอบการตั้งค่า HTTPS ของเครื่อง "
                   "ว่าใบรับรองออกให้ IP Address หรือชื่อนี้ และคอมพิวเตอร์นี้เชื่อถือผู้ออกใบรับรอง";
        case FailureKind::certificate_changed:
            // explain_failure handles this kind before it calls advice, so the general sentence
            // below is not what the user sees for it.
            break;  // said with the terminal's name
        case FailureKind::not_http:
            return "เครื่องที่ตอบไม่ได้ตอบแบบ HTTP — ตรวจสอบ Port และการตั้งค่า \"ใช้ HTTPS\"";
        case FailureKind::login:
            return "Username หรือ Password ไม่ถูกต้อง (401) — ตรวจสอบบัญชีผู้ใช้ที่ตั้งไว้ของเครื่องนี้";
        case FailureKind::forbidden:
            return "บัญชีนี้ไม่มีสิทธิ์เรียก ISAPI (403) — ตรวจสอบสิทธิ์ของบัญชีผู้ใช้ในเครื่อง";
        case FailureKind::not_isapi:
            return "อุปกรณ์ที่ตอบไม่ใช่เครื่องสแกนที่รองรับ ISAPI — ตรวจสอบ IP Address และ Port "
                   "ว่าเป็นของเครื่องสแกน ไม่ใช่อุปกรณ์อื่น";
        case FailureKind::other:
            break;
    }
    // Also catches a value outside the enumerators, so the result is never null and
    // explain_failure can build a std::string from it.
    return "เชื่อมต่อไม่ได้ — ตรวจสอบ IP Address, Port และเครือข่าย";
}

}  // namespace

std::string explain_failure(FailureKind kind, std::string_view detail) {
    // Has to come before the call to advice, which has no sentence of its own for this kind. With
    // no name at hand, the generic words fill its place.
    if (kind == FailureKind::certificate_changed)
        return certificate_changed_message("เครื่องนี้", detail);
    std::string message = advice(kind);
    // A detail of "timeout" ends the message with " (timeout)"; an empty one adds nothing, so no
    // bare "()" appears.
    if (!detail.empty()) {
        message += " (";
        message += detail;
        message += ")";
    }
    return message;
}

std::string certificate_changed_message(std::string_view name, std::string_view detail) {
    // The general advice names "the terminal"; here it is named.
    std::string message = "ใบรับรองของ " + std::string(name) + " เปลี่ยนไป" + CHANGED_ADVICE;
    if (!detail.empty()) {
        message += " (";
        message += detail;
        message += ")";
    }
    return message;
}

std::string short_reason(FailureKind kind) {
    switch (kind) {
        case FailureKind::refused:
            return "เครื่องปฏิเสธการเชื่อมต่อ";
        case FailureKind::timed_out:
            return "เครื่องไม่ตอบ (หมดเวลา)";
        case FailureKind::name_not_found:
            return "ไม่พบชื่อเครื่อง";
        case FailureKind::tls:
            return "HTTPS ไม่สำเร็จ";
        case FailureKind::certificate:
            return "ใบรับรอง HTTPS ไม่ผ่าน";
        case FailureKind::certificate_changed:
            return "ใบรับรอง HTTPS เปลี่ยนไป";
        case FailureKind::not_http:
            return "ไม่ได้ตอบแบบ HTTP";
        case FailureKind::login:
            return "Username หรือ Password ไม่ถูกต้อง";
        case FailureKind::forbidden:
            return "บัญชีไม่มีสิทธิ์";
        case FailureKind::not_isapi:
            return "ไม่ใช่เครื่องที่รองรับ ISAPI";
        case FailureKind::other:
            break;
    }
    // Reached for other, and for any value without a case above.
    return "อ่านไม่สำเร็จ";
}

}  // namespace marendo

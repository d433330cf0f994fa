/*
 * Supplies Thai wording for a fixed set of texts shown by Qt's own widgets. Once the translator is
 * installed, Qt asks it for a text by context and source string, and translate searches the
 * constant table for a row where both agree. A text without a row yields an empty result. The
 * lookup changes no state, so covering another text takes one more row and nothing else.
 */
#include "gui/qt_thai.hpp"

#include <cstring>

namespace marendo::gui {

namespace {

// One row of the table. Context and source together are the key, so a text used by two Qt classes,
// such as "&Undo" in QLineEdit and QWidgetTextControl, needs a row for each.
struct Text {
    // The name under which Qt files the text, usually the class that shows it.
    const char* context;
    // Compared byte for byte, ampersand included: "Cu&t" is found, "Cut" is not.
    const char* source;
    // UTF-8. No row has an ampersand here, so the Thai text brings no Alt letter.
    const char* thai;
};

// The source texts are Qt's own, word for word (mnemonics included).
constexpr Text TEXTS[] = {
    // Standard buttons of message boxes and button boxes.
    {"QPlatformTheme", "OK", "ตกลง"},
    {"QPlatformTheme", "Cancel", "ยกเลิก"},
    {"QPlatformTheme", "&Yes", "ใช่"},
    {"QPlatformTheme", "&No", "ไม่ใช่"},
    {"QPlatformTheme", "Yes to &All", "ใช่ทั้งหมด"},
    {"QPlatformTheme", "N&o to All", "ไม่ใช่ทั้งหมด"},
    {"QPlatformTheme", "Open", "เปิด"},
    {"QPlatformTheme", "Save", "บันทึก"},
    {"QPlatformTheme", "Close", "ปิด"},
    {"QPlatformTheme", "Apply", "ใช้"},
    {"QPlatformTheme", "Abort", "ยกเลิก"},
    {"QPlatformTheme", "Retry", "ลองใหม่"},
    {"QPlatformTheme", "Ignore", "ข้าม"},
    {"QPlatformTheme", "Help", "ช่วยเหลือ"},
    {"QMessageBox", "Show Details...", "แสดงรายละเอียด..."},
    {"QMessageBox", "Hide Details...", "ซ่อนรายละเอียด..."},
    // Qt's own folder chooser.
    {"QFileDialog", "Look in:", "ค้นหาใน:"},
    {"QFileDialog", "Back", "ย้อนกลับ"},
    {"QFileDialog", "Go back", "ย้อนกลับ"},
    {"QFileDialog", "Forward", "ไปข้างหน้า"},
    {"QFileDialog", "Go forward", "ไปข้างหน้า"},
    {"QFileDialog", "Parent Directory", "โฟลเดอร์ระดับบน"},
    {"QFileDialog", "Go to the parent directory", "ไปยังโฟลเดอร์ระดับบน"},
    {"QFileDialog", "Create New Folder", "สร้างโฟลเดอร์ใหม่"},
    {"QFileDialog", "Create a New Folder", "สร้างโฟลเดอร์ใหม่"},
    {"QFileDialog", "&New Folder", "สร้างโฟลเดอร์ใหม่"},
    {"QFileDialog", "New Folder", "โฟลเดอร์ใหม่"},
    {"QFileDialog", "List View", "แสดงเป็นรายการ"},
    {"QFileDialog", "Change to list view mode", "แสดงเป็นรายการ"},
    {"QFileDialog", "Detail View", "แสดงรายละเอียด"},
    {"QFileDialog", "Change to detail view mode", "แสดงรายละเอียด"},
    {"QFileDialog", "Sidebar", "แถบด้านข้าง"},
    {"QFileDialog", "List of places and bookmarks", "ตำแหน่งที่ใช้บ่อย"},
    {"QFileDialog", "Files", "ไฟล์"},
    {"QFileDialog", "Files of type:", "ชนิดไฟล์:"},
    {"QFileDialog", "File &name:", "ชื่อไฟล์:"},
    {"QFileDialog", "Directory:", "โฟลเดอร์:"},
    {"QFileDialog", "Directories", "โฟลเดอร์"},
    {"QFileDialog", "All Files (*)", "ทุกไฟล์ (*)"},
    {"QFileDialog", "&Choose", "เลือก"},
    {"QFileDialog", "&Open", "เปิด"},
    {"QFileDialog", "&Rename", "เปลี่ยนชื่อ"},
    {"QFileDialog", "&Delete", "ลบ"},
    {"QFileDialog", "Show &hidden files", "แสดงไฟล์ที่ซ่อนไว้"},
    {"QFileDialog", "Find Directory", "เลือกโฟลเดอร์"},
    {"QFileSystemModel", "Name", "ชื่อ"},
    {"QFileSystemModel", "Size", "ขนาด"},
    {"QFileSystemModel", "Type", "ชนิด"},
    {"QFileSystemModel", "Date Modified", "วันที่แก้ไข"},
    {"QFileSystemModel", "Computer", "คอมพิวเตอร์"},
    {"QAbstractFileIconProvider", "Folder", "โฟลเดอร์"},
    {"QAbstractFileIconProvider", "Drive", "ไดรฟ์"},
    // The edit menu of entries and text boxes.
    {"QLineEdit", "&Undo", "เลิกทำ"},
    {"QLineEdit", "&Redo", "ทำซ้ำ"},
    {"QLineEdit", "Cu&t", "ตัด"},
    {"QLineEdit", "&Copy", "คัดลอก"},
    {"QLineEdit", "&Paste", "วาง"},
    {"QLineEdit", "Delete", "ลบ"},
    {"QLineEdit", "Select All", "เลือกทั้งหมด"},
    {"QWidgetTextControl", "&Undo", "เลิกทำ"},
    {"QWidgetTextControl", "&Redo", "ทำซ้ำ"},
    {"QWidgetTextControl", "Cu&t", "ตัด"},
    {"QWidgetTextControl", "&Copy", "คัดลอก"},
    {"QWidgetTextControl", "&Paste", "วาง"},
    {"QWidgetTextControl", "Delete", "ลบ"},
    {"QWidgetTextControl", "Select All", "เลือกทั้งหมด"},
};

}  // namespace

// The disambiguation and the plural count are ignored: one key gives the same Thai whatever they
// hold.
QString QtThaiTexts::translate(const char* context, const char* source_text, const char*,
                               int) const {
    // strcmp must not be given a null pointer, so such a request counts as not found.
    if (context == nullptr || source_text == nullptr) return {};
    // The first matching row wins, so a repeated key further down would have no effect.
    for (const Text& text : TEXTS)
        if (std::strcmp(text.context, context) == 0 && std::strcmp(text.source, source_text) == 0)
            return QString::fromUtf8(text.thai);
    // Empty: Qt keeps its own text.
    return {};
}

}  // namespace marendo::gui

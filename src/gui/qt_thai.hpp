#pragma once

#include <QTranslator>

namespace marendo::gui {

// Thai for the texts of Qt's own widgets that the user meets: the standard
// buttons of message boxes, the folder chooser Qt draws where the desktop has
// none of its own, and the edit menu of entries. Qt ships no Thai
// translation, so without this they stay English under Thai titles.
class QtThaiTexts final : public QTranslator {
    Q_OBJECT

public:
    using QTranslator::QTranslator;

    QString translate(const char* context, const char* source_text,
                      const char* disambiguation = nullptr, int n = -1) const override;
    bool isEmpty() const override { return false; }
};

}  // namespace marendo::gui

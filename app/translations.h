// Qt's own texts (file dialogs, standard buttons, context menus of text fields) in Simplified Chinese,
// from the translations that Debian ships in qt6-translations-l10n.
#pragma once

class QCoreApplication;

namespace vellox::ui {

// Installs qtbase_zh_CN into `app`; false when the translation is not installed (Qt's texts then stay
// English, the program's own texts are Chinese either way). The translator lives as long as `app`.
bool InstallQtChineseTranslations(QCoreApplication& app);

} // namespace vellox::ui

/*
 * Loads Qt's Simplified Chinese qtbase translation from Qt's translations directory and installs
 * it into the application.
 */
#include "app/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace vellox::ui {

bool InstallQtChineseTranslations(QCoreApplication& app)
{
    // Parented to app, so the app frees it once installed. If loading fails, it is deleted at
    // once.
    auto* translator = new QTranslator(&app);
    const QLocale chinese(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    // Looks for "qtbase", then "_", then the locale's name, such as qtbase_zh_CN.
    if (!translator->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return app.installTranslator(translator);
}

} // namespace vellox::ui

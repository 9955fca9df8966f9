// vellox: the desktop program.
#include "app/datadlg.h"
#include "app/helpdlg.h"
#include "app/htmlctrl.h"
#include "app/maillistmodel.h"
#include "app/searchdlg.h"
#include "app/strings.h"
#include "app/translations.h"
#include "app/velloxdlg.h"
#include "controls/listctrlex.h"
#include "controls/progresswnd.h"
#include "export/reread.h"
#include "mime/charset.h"
#include "scan/mailitem.h"

#include <QApplication>
#include <QIcon>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QTreeView>

namespace {

// For scripts/screenshot.sh: scans `source` instead of opening the picker, saves pictures of the main
// window (the first message, then the first HTML message), of the other windows and of the unsaved-results
// question, and leaves without asking anything.
void TakeScreenshots(vellox::ui::CVelloxDlg* dlg, const QString& source, const QString& file)
{
    using namespace vellox::ui;
    // Without a window manager nothing maximises the window: give it the screen's size.
    if (QScreen* screen = dlg->screen())
        dlg->setGeometry(screen->availableGeometry());
    dlg->StartScan(source);
    auto* poll = new QTimer(dlg);
    QObject::connect(poll, &QTimer::timeout, dlg, [dlg, poll, file] {
        if (dlg->IsScanRunning())
            return;
        poll->stop();
        const QString base = file.left(file.lastIndexOf('.'));
        auto settle = [] {
            for (int i = 0; i < 10; ++i)
                QApplication::processEvents(QEventLoop::AllEvents, 50);
        };
        dlg->MailList()->setCurrentIndex(dlg->MailModel()->index(0, 0));
        settle();
        dlg->grab().save(file);
        // The first message with an HTML part, previewed.
        for (int row = 0; row < dlg->MailModel()->rowCount(); ++row) {
            std::atomic<int> neverStop{0};
            vellox::ByteString text;
            vellox::ReReadMessage(*dlg->MailModel()->RecordAt(row), nullptr, &neverStop, text);
            if (vellox::AsciiLower(text).find("content-type: text/html") != std::string::npos) {
                dlg->MailList()->setCurrentIndex(dlg->MailModel()->index(row, 0));
                settle();
                dlg->grab().save(base + "-html.png");
                break;
            }
        }
        auto shoot = [&base, &settle](QWidget* w, const char* name) {
            w->show();
            settle();
            w->grab().save(base + "-" + name + ".png");
            delete w;
        };
        shoot(new CDataDlg(dlg), "picker");
        shoot(new CSearchDlg(QStringLiteral("invoice"), dlg), "search");
        shoot(new CHelpDlg(dlg), "help");
        shoot(new CAboutDlg(dlg), "about");
        shoot(CVelloxDlg::MakeQuestionBox(dlg, dlg->windowTitle(), kIds149Unsaved).release(), "unsaved");
        // exit(), not quit(): quit() would close the window, which asks the unsaved-results question.
        QCoreApplication::exit(0);
    });
    poll->start(100);
}

} // namespace

int main(int argc, char** argv)
{
    // A high-density screen would make Qt look for "NAME@2x" beside every picture the preview names;
    // the preview names come from the messages, so nothing is looked for at all.
    qputenv("QT_HIGHDPI_DISABLE_2X_IMAGE_LOADING", "1");
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Vellox"));
    // Ties the windows to vellox.desktop, so the desktop shows the entry's name and icon for them.
    app.setDesktopFileName(QStringLiteral("vellox"));
    // The installed theme icon when there is one; the built-in pictures when run from the build folder.
    QIcon builtIn;
    for (const int size : {16, 32, 48, 256})
        builtIn.addFile(QStringLiteral(":/icons/vellox-%1.png").arg(size), QSize(size, size));
    app.setWindowIcon(QIcon::fromTheme(QStringLiteral("vellox"), builtIn));
    vellox::ui::InstallQtChineseTranslations(app);
    QPointer<vellox::ui::CVelloxDlg> dlg = new vellox::ui::CVelloxDlg;
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    vellox::ui::CSplashWnd splash;
    splash.show();
    const QString shotSource = qEnvironmentVariable("VELLOX_SCREENSHOT_SOURCE");
    const QString shotFile = qEnvironmentVariable("VELLOX_SCREENSHOT");
    const bool screenshots = !shotFile.isEmpty() && !shotSource.isEmpty();
    if (screenshots) // never hang a script
        QTimer::singleShot(50000, &app, [] { QCoreApplication::exit(2); });
    QTimer::singleShot(screenshots ? 500 : 3000, &app, [&splash, dlg, screenshots, shotSource, shotFile] {
        splash.close();
        if (!dlg)
            return;
        dlg->showMaximized();
        if (screenshots)
            TakeScreenshots(dlg, shotSource, shotFile);
        else
            dlg->StartAutoOpen();
    });
    const int rc = app.exec();
    delete dlg.data();
    return rc;
}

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

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QIcon>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QTreeView>

#include <functional>

namespace {

// Runs the event loop until `done` holds or `ms` have passed.
bool WaitFor(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

void Settle()
{
    for (int i = 0; i < 10; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
}

// Answers the question boxes that open, in turn, with the buttons labelled `labels`.
void AnswerQuestions(QObject* owner, QStringList labels)
{
    auto* timer = new QTimer(owner);
    QObject::connect(timer, &QTimer::timeout, owner, [timer, labels]() mutable {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || labels.isEmpty())
            return;
        const QString want = labels.takeFirst();
        for (QAbstractButton* b : box->buttons())
            if (b->text() == want) {
                b->click();
                break;
            }
        if (labels.isEmpty())
            timer->deleteLater();
    });
    timer->start(100);
}

// For scripts/screenshot.sh: scans `source` instead of opening the picker, saves pictures of the main
// window (the first message, then the first HTML message), of the other windows and of the unsaved-results
// question; then, when given, the list of an image that holds copies (`copies`), and the window after it
// was closed during a scan of `longSource` with 停止并退出 and then 返回保存. Leaves without asking anything.
void TakeScreenshots(vellox::ui::CVelloxDlg* dlg, const QString& source, const QString& file, const QString& copies,
                     const QString& longSource)
{
    using namespace vellox::ui;
    // Without a window manager nothing maximises the window: give it the screen's size.
    if (QScreen* screen = dlg->screen())
        dlg->setGeometry(screen->availableGeometry());
    const QString base = file.left(file.lastIndexOf('.'));
    auto scanned = [dlg] { return !dlg->IsScanRunning() && dlg->CopyKeysPending() == 0; };
    dlg->StartScan(source);
    WaitFor(scanned, 40000);
    dlg->MailList()->setCurrentIndex(dlg->MailModel()->index(0, 0));
    Settle();
    dlg->grab().save(file);
    // The first message with an HTML part, previewed.
    for (int row = 0; row < dlg->MailModel()->rowCount(); ++row) {
        std::atomic<int> neverStop{0};
        vellox::ByteString text;
        vellox::ReReadMessage(*dlg->MailModel()->RecordAt(row), dlg->Context().ReadSource(), &neverStop, text);
        if (vellox::AsciiLower(text).find("content-type: text/html") != std::string::npos) {
            dlg->MailList()->setCurrentIndex(dlg->MailModel()->index(row, 0));
            Settle();
            dlg->grab().save(base + "-html.png");
            break;
        }
    }
    auto shoot = [&base](QWidget* w, const char* name) {
        w->show();
        Settle();
        w->grab().save(base + "-" + name + ".png");
        delete w;
    };
    shoot(new CDataDlg(dlg), "picker");
    shoot(new CSearchDlg(QStringLiteral("invoice"), dlg), "search");
    shoot(new CHelpDlg(dlg), "help");
    shoot(new CAboutDlg(dlg), "about");
    shoot(CVelloxDlg::MakeQuestionBox(dlg, dlg->windowTitle(), kIds149Unsaved).release(), "unsaved");
    if (!copies.isEmpty()) {
        dlg->StartScan(copies);
        WaitFor(scanned, 40000);
        dlg->MailList()->setCurrentIndex(dlg->MailModel()->index(0, 0));
        Settle();
        dlg->grab().save(base + "-copies.png");
    }
    if (!longSource.isEmpty()) {
        dlg->StartScan(longSource);
        // Closed once the scan has found the messages at the front and is reading on.
        WaitFor([dlg] { return dlg->IsScanRunning() && dlg->MailModel()->rowCount() > 0; }, 20000);
        WaitFor([] { return false; }, 700);
        AnswerQuestions(dlg, {Tr(kIds106ScanRunning.no), Tr(kIds149Unsaved.yes)});
        dlg->close();
        WaitFor([dlg] { return !dlg->IsScanRunning(); }, 20000);
        Settle();
        dlg->grab().save(base + "-stopped.png");
    }
    dlg->Context().g_bUnsaved() = 0;
    // exit(), not quit(): quit() would close the window, which asks the unsaved-results question.
    QCoreApplication::exit(0);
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
    const QString shotCopies = qEnvironmentVariable("VELLOX_SCREENSHOT_COPIES");
    const QString shotLong = qEnvironmentVariable("VELLOX_SCREENSHOT_LONG");
    const bool screenshots = !shotFile.isEmpty() && !shotSource.isEmpty();
    if (screenshots) // never hang a script
        QTimer::singleShot(110000, &app, [] { QCoreApplication::exit(2); });
    QTimer::singleShot(screenshots ? 500 : 3000, &app, [&splash, dlg, screenshots, shotSource, shotFile, shotCopies,
                                                        shotLong] {
        splash.close();
        if (!dlg)
            return;
        dlg->showMaximized();
        if (screenshots)
            TakeScreenshots(dlg, shotSource, shotFile, shotCopies, shotLong);
        else
            dlg->StartAutoOpen();
    });
    const int rc = app.exec();
    delete dlg.data();
    return rc;
}

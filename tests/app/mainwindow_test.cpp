// The main window driven through real scans of fixture images, under QT_QPA_PLATFORM=offscreen.
#include "app/datadlg.h"
#include "app/guihost.h"
#include "app/htmlctrl.h"
#include "app/maillistmodel.h"
#include "app/strings.h"
#include "app/translations.h"
#include "app/velloxdlg.h"
#include "controls/listctrlex.h"
#include "controls/progresswnd.h"
#include "controls/sourcemap.h"
#include "export/mbox.h"
#include "export/writers.h"
#include "mime/charset.h"
#include "scan/mailitem.h"
#include "scan/scanrun.h"
#include "../support.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QTemporaryDir>
#include <cstdlib>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace vellox;
using namespace vellox::ui;

namespace {

std::string Message(int i)
{
    return "Received: from mx by mail; Tue, 15 Nov 2009 08:12:31 +0800\r\n"
           "From: Sender " +
           std::to_string(i) +
           " <s@example.org>\r\nTo: bob@example.com\r\nSubject: message " + std::to_string(i) +
           "\r\nDate: Tue, " + std::to_string(10 + i) +
           " Nov 2009 08:12:31 +0800\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of message " +
           std::to_string(i) + " 中文\r\n";
}

// An image with `count` messages, each in its own 4 KiB, followed by `zeroMiB` of zeros (sparse).
QString MakeImage(const QString& dir, int count, int zeroMiB = 0)
{
    const QString path = dir + "/fixture.img";
    std::string image;
    for (int i = 0; i < count; ++i) {
        std::string block = "\r\n" + Message(i);
        block.resize(4096, '\0');
        image += block;
    }
    std::ofstream out(path.toStdString(), std::ios::binary);
    out << image;
    out.close();
    if (zeroMiB > 0)
        std::filesystem::resize_file(path.toStdString(), image.size() + static_cast<uint64_t>(zeroMiB) * 1048576);
    return path;
}

// A message long enough to take several .dbx blocks.
std::string LongMessage(int i)
{
    std::string m = Message(i);
    for (int line = 0; line < 40; ++line)
        m += "Line " + std::to_string(line) + " of the text of message " + std::to_string(i) + ".\r\n";
    return m;
}

// Messages stored as .dbx block chains (their self offsets are their places in the image), then
// `zeroMiB` of zeros: a scan ends with the chain pass, which replaces the sweep's records.
QString MakeDbxImage(const QString& dir, int count, int zeroMiB)
{
    const QString path = dir + "/dbx.img";
    std::string image(4096, '\0');
    for (int i = 0; i < count; ++i) {
        image += vellox::test::DbxBlocks(LongMessage(i), static_cast<uint32_t>(image.size()));
        image.resize((image.size() + 4095) / 4096 * 4096, '\0');
    }
    std::ofstream out(path.toStdString(), std::ios::binary);
    out << image;
    out.close();
    std::filesystem::resize_file(path.toStdString(), image.size() + static_cast<uint64_t>(zeroMiB) * 1048576);
    return path;
}


// A message with a Message-ID, with CR LF or LF line ends: the two forms are the same message.
std::string IdMessage(const std::string& id, const std::string& subject, bool crlf)
{
    std::string m = "Received: from mx by mail; Tue, 15 Nov 2009 08:12:31 +0800\r\n"
                    "From: Copies <c@example.org>\r\nTo: bob@example.com\r\nSubject: " +
                    subject + "\r\nMessage-ID: <" + id +
                    "@example.org>\r\nDate: Tue, 10 Nov 2009 08:12:31 +0800\r\n\r\nThe text of " + subject +
                    ".\r\nA second line.\r\n";
    if (!crlf) {
        std::string lf;
        for (char c : m)
            if (c != '\r')
                lf += c;
        m = lf;
    }
    return m;
}

// The messages of the copies image, in the order they lie: "alpha" three times (twice with the same
// bytes, once with LF line ends), "beta" once.
std::vector<std::string> CopiesMessages()
{
    return {IdMessage("alpha", "alpha", true), IdMessage("beta", "beta", true), IdMessage("alpha", "alpha", true),
            IdMessage("alpha", "alpha", false)};
}

// Each message in its own 8 KiB, then `zeroMiB` of zeros (sparse).
QString MakeCopiesImage(const QString& dir, int zeroMiB = 0)
{
    const QString path = dir + "/copies.img";
    std::string image;
    for (const std::string& m : CopiesMessages()) {
        std::string block = "\r\n" + m;
        block.resize(8192, '\0');
        image += block;
    }
    std::ofstream out(path.toStdString(), std::ios::binary);
    out << image;
    out.close();
    if (zeroMiB > 0)
        std::filesystem::resize_file(path.toStdString(), image.size() + static_cast<uint64_t>(zeroMiB) * 1048576);
    return path;
}

std::string ReadFile(const QString& path);

// The rows of the list as "subject:copies", top first.
QStringList RowsWithCopies(CVelloxDlg& d)
{
    QStringList rows;
    for (int r = 0; r < d.MailModel()->rowCount(); ++r)
        rows << d.MailModel()->index(r, MailListModel::kSubject).data().toString() + ":" +
                    d.MailModel()->index(r, MailListModel::kCopies).data().toString();
    return rows;
}

std::string ReadFile(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds a worker thread at a gate until the test opens it; opens when it goes, so a failed check never
// leaves a worker waiting.
struct Gate {
    ~Gate() { closed = false; }
    std::atomic<bool> closed{true};
    void Wait() const
    {
        while (closed.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

class TestDlg : public CVelloxDlg {
public:
    QString source;
    QString saveDir;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    QStringList questions;
    QStringList messages;
    bool dataEnabledInPicker = true;
    int pickerOpened = 0;
    QStringList searches;
    QList<QMessageBox::StandardButton> answers; // taken in turn before `answer`
    std::function<void()> whileChoosing; // runs while the directory dialog would be open
    std::optional<SaveFormat> saveFormat; // the save dialog's format choice, when the test makes one
    bool allCopies = false;               // the save dialog's check box
    bool attachments = false;             // its 保存附件 check box

protected:
    std::optional<QString> ChooseSource() override
    {
        dataEnabledInPicker = Button(134)->isEnabled();
        ++pickerOpened;
        if (source.isEmpty())
            return std::nullopt;
        return source;
    }
    std::optional<SaveChoice> ChooseSaveTarget(const SaveChoice& initial) override
    {
        if (whileChoosing)
            whileChoosing();
        SaveChoice c = initial;
        c.directory = saveDir;
        if (saveFormat)
            c.format = *saveFormat;
        c.allCopies = allCopies;
        c.attachments = attachments;
        return c;
    }
    QString ChooseSaveFile(const QString& proposed, const QString&) override { return saveDir + "/" + proposed; }
    QMessageBox::StandardButton Ask(const Question& q) override
    {
        questions << Tr(q.text);
        if (!answers.isEmpty())
            return answers.takeFirst();
        return answer;
    }
    void Inform(const QString& text) override { messages << text; }
    std::optional<QString> AskSearchText(const QString& initial) override
    {
        searches << initial;
        return QString("message 1");
    }
};

// Holds the window's scan at its second chunk (the first message shown) until `scan` opens, and its saves
// before each message until `save` (when given) opens. The gates are made after the window, so that they
// open before the window waits for its workers.
void HoldScan(TestDlg& d, const Gate& scan, const Gate* save = nullptr)
{
    d.Host()->workerGate = [&scan, save](const char* where, uint64_t at) {
        if (std::string(where) == "chunk" && at >= 2048)
            scan.Wait();
        if (save && std::string(where) == "save")
            save->Wait();
    };
}

bool WaitUntil(const std::function<bool()>& done, int ms = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QTest::qWait(5);
    return done();
}

struct States {
    bool data, save, stop, find;
};

States ButtonStates(CVelloxDlg& d)
{
    return {d.Button(134)->isEnabled(), d.Button(133)->isEnabled(), d.Button(135)->isEnabled(),
            d.Button(138)->isEnabled()};
}

} // namespace

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void startsEmptyWithTheRightButtons()
    {
        TestDlg d;
        QAbstractItemModelTester tester(d.MailModel());
        const States s = ButtonStates(d);
        QVERIFY(s.data && !s.save && !s.stop && !s.find);
        QCOMPARE(d.FolderTree()->topLevelItemCount(), 1);
        QCOMPARE(d.FolderTree()->topLevelItem(0)->text(0), QString("本地文件夹"));
        QCOMPARE(d.FolderTree()->topLevelItem(0)->child(0)->text(0), QString("收件箱"));
        QCOMPARE(d.MailModel()->headerData(1, Qt::Horizontal).toString(), QString("发件人"));
        QCOMPARE(d.MailModel()->headerData(2, Qt::Horizontal).toString(), QString("接收时间"));
        QCOMPARE(d.MailModel()->headerData(3, Qt::Horizontal).toString(), QString("主题"));
    }

    void scanFillsTheInboxNewestFirstAndPreviews()
    {
        QTemporaryDir dir;
        TestDlg d;
        QAbstractItemModelTester tester(d.MailModel());
        d.source = MakeImage(dir.path(), 12);
        d.OnDataButton();
        QVERIFY(!d.dataEnabledInPicker); // "数据" is disabled while the picker is open
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }));
        QCOMPARE(d.FolderTree()->topLevelItem(0)->text(0), QString("本地文件夹 [fixture.img]"));
        QTreeWidgetItem* inbox = d.FolderTree()->topLevelItem(0)->child(0);
        QCOMPARE(inbox->text(0), QString("收件箱 (12)"));
        QCOMPARE(d.FolderTree()->currentItem(), inbox);
        QCOMPARE(d.MailModel()->rowCount(), 12);
        // Newest first: the message found last is on top.
        QCOMPARE(d.MailModel()->index(0, 3).data().toString(), QString("message 11"));
        QCOMPARE(d.MailModel()->index(11, 3).data().toString(), QString("message 0"));
        QCOMPARE(d.MailModel()->index(0, 2).data().toString(), QString("2009-11-21 08:12:31"));
        const States s = ButtonStates(d);
        QVERIFY(s.data && s.save && !s.stop && s.find);
        QVERIFY(d.Context().g_bUnsaved());

        d.MailList()->setCurrentIndex(d.MailModel()->index(3, 0));
        QVERIFY(WaitUntil([&] { return d.Preview()->toPlainText().contains("Body of message 8 中文"); }));
        d.MailList()->setCurrentIndex(d.MailModel()->index(0, 0));
        QVERIFY(WaitUntil([&] { return d.Preview()->toPlainText().contains("Body of message 11"); }));
        QVERIFY(!d.Preview()->toPlainText().contains("message 8"));
    }

    void recordsArriveLiveWhileTheInboxIsSelected()
    {
        TestDlg d;
        QTreeWidgetItem* inbox = d.FolderTree()->topLevelItem(0)->child(0);
        d.FolderTree()->setCurrentItem(inbox);
        GuiHost host(&d);
        auto a = std::make_shared<tagMailItem>(), b = std::make_shared<tagMailItem>(),
             c = std::make_shared<tagMailItem>();
        a->SetSubjectText(u"first");
        b->SetSubjectText(u"second");
        c->SetSubjectText(u"third");
        std::thread scan([&] {
            host.AddMailToInbox(a.get());
            host.AddMailToInbox(b.get());
        });
        scan.join();
        QVERIFY(WaitUntil([&] { return d.MailModel()->rowCount() == 2; }));
        QCOMPARE(d.MailModel()->index(0, 3).data().toString(), QString("second"));
        std::thread more([&] { host.AddMailToInbox(c.get()); });
        more.join();
        QVERIFY(WaitUntil([&] { return d.MailModel()->rowCount() == 3; }));
        QCOMPARE(d.MailModel()->index(0, 3).data().toString(), QString("third"));
        QVERIFY(d.Button(138)->isEnabled());
        d.ResetFolderTree();
    }

    void rowsAppearLiveDuringARealScan()
    {
        QTemporaryDir dir;
        TestDlg d;
        d.source = MakeImage(dir.path(), 5, 16384);
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return d.Button(135)->isEnabled() || !d.IsScanRunning(); }));
        // The user selects the inbox while the scan runs: from then on every new record shows at once.
        QTreeWidgetItem* inbox = d.FolderTree()->topLevelItem(0)->child(0);
        d.FolderTree()->setCurrentItem(inbox);
        QVERIFY(WaitUntil([&] { return d.MailModel()->rowCount() == 5 || !d.IsScanRunning(); }));
        const bool stillScanning = d.IsScanRunning();
        d.OnStopButton();
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }));
        QVERIFY(stillScanning);
        QCOMPARE(d.MailModel()->rowCount(), 5);
        QCOMPARE(d.MailModel()->index(0, 3).data().toString(), QString("message 4"));
        QVERIFY(d.Button(138)->isEnabled());
    }

    void folderSaveWritesTheFiles()
    {
        QTemporaryDir dir;
        TestDlg d;
        d.source = MakeImage(dir.path(), 5);
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }));
        d.saveDir = dir.path() + "/out";
        QDir().mkpath(d.saveDir);
        d.OnSaveFolder(kSaveEml);
        QVERIFY(WaitUntil([&] { return !d.IsSaveRunning(); }));
        QCOMPARE(d.messages.last(), QString("成功保存 5 封邮件！"));
        const QStringList files = QDir(d.saveDir + "/收件箱").entryList(QDir::Files);
        QCOMPARE(files.size(), 5);
        QVERIFY(files.contains("message 3_[2009-11-13 08 12 31].eml"));
        QVERIFY(!d.Context().g_bUnsaved());
        const States s = ButtonStates(d);
        QVERIFY(s.data && s.save && !s.stop);
    }

    void outlookStoreGetsItsOwnNodeWithItsFolders()
    {
        QTemporaryDir dir;
        TestDlg d;
        d.source = QStringLiteral(VELLOX_TEST_DATA "/outlook/Outlook.pst");
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }));
        QTreeWidgetItem* root = d.FolderTree()->topLevelItem(0);
        QTreeWidgetItem* store = nullptr;
        for (int i = 0; i < root->childCount(); ++i)
            if (root->child(i)->text(0).startsWith(QStringLiteral("Outlook 数据文件 (偏移 0)")))
                store = root->child(i);
        QVERIFY(store);
        QStringList below;
        std::function<void(QTreeWidgetItem*, const QString&)> walk = [&](QTreeWidgetItem* n, const QString& path) {
            for (int i = 0; i < n->childCount(); ++i) {
                below << path + n->child(i)->text(0);
                walk(n->child(i), path + n->child(i)->text(0) + "/");
            }
        };
        walk(store, "");
        QCOMPARE(below, QStringList({"Top of Personal Folders", "Top of Personal Folders/Inbox (8)",
                                     "Top of Personal Folders/Sent Items (6)", "已删除（已恢复） (2)"}));
        // The sweep found nothing of the store's mail in the inbox.
        QCOMPARE(root->child(0)->text(0), QString("收件箱 (0)"));
        QTreeWidgetItem* inbox = store->child(0)->child(0);
        d.FolderTree()->setCurrentItem(inbox);
        QCOMPARE(d.MailModel()->rowCount(), 8);
        d.MailList()->setCurrentIndex(d.MailModel()->index(0, 0));
        QVERIFY(d.Button(133)->isEnabled());
        d.saveDir = dir.path() + "/out";
        QDir().mkpath(d.saveDir);
        d.OnSaveFolder(kSaveEml);
        QVERIFY(WaitUntil([&] { return !d.IsSaveRunning(); }));
        QCOMPARE(d.messages.last(), QString("成功保存 8 封邮件！"));
        const QStringList files = QDir(d.saveDir + "/Inbox").entryList(QDir::Files);
        QCOMPARE(files.size(), 8);
        QVERIFY(files.contains("Multiple attachments_[2011-06-21 23 51 07].eml"));
    }

    // The directory dialog stays open while the scan ends and its chain pass replaces the records the
    // folder showed: the save that follows writes the folder as it is then, and nothing freed is touched.
    void folderDialogOpenWhileTheChainPassReplacesRecords()
    {
        QTemporaryDir dir;
        TestDlg d;
        d.source = MakeDbxImage(dir.path(), 3, 4);
        Gate scanGate; // after the window: opened before the window waits for its workers
        HoldScan(d, scanGate);
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return d.MailModel()->rowCount() == 3; }));
        QVERIFY(d.IsScanRunning());
        std::vector<std::weak_ptr<tagMailItem>> sweep;
        for (tagMailItem* r : d.Context().g_arrMailItem().All())
            sweep.push_back(r->weak_from_this());
        d.saveDir = dir.path() + "/out";
        QDir().mkpath(d.saveDir);
        d.whileChoosing = [&] {
            scanGate.closed = false;
            WaitUntil([&] { return !d.IsScanRunning(); });
        };
        d.OnSaveFolder(kSaveEml);
        QVERIFY(!d.IsScanRunning());
        QVERIFY(WaitUntil([&] { return !d.IsSaveRunning(); }));
        // The chain pass replaced every record of the sweep.
        QCOMPARE(d.Context().g_arrMailItem().Size(), size_t(3));
        for (tagMailItem* r : d.Context().g_arrMailItem().All()) {
            QVERIFY(r->pDbxChain);
            for (const auto& w : sweep)
                QVERIFY(w.lock().get() != r);
        }
        QCOMPARE(d.messages.last(), QString("成功保存 3 封邮件！"));
        const QStringList files = QDir(d.saveDir + "/收件箱").entryList(QDir::Files, QDir::Name);
        QCOMPARE(files.size(), 3);
        for (int i = 0; i < 3; ++i) {
            const QString name = QString("message %1_[2009-11-%2 08 12 31].eml").arg(i).arg(10 + i);
            QVERIFY2(files.contains(name), qPrintable(files.join(", ")));
            QVERIFY(ReadFile(d.saveDir + "/收件箱/" + name) == LongMessage(i));
        }
        // Once the save is over, nothing holds the replaced records any more.
        for (const auto& w : sweep)
            QVERIFY(w.expired());
    }

    // A save runs on through the scan's end and its chain pass; 数据 and 保存 stay off until it ends, and a
    // new scan does not start under it.
    void aSaveOutlivesTheScanItStartedIn()
    {
        QTemporaryDir dir;
        TestDlg d;
        d.source = MakeDbxImage(dir.path(), 3, 4);
        Gate scanGate, saveGate; // after the window: opened before the window waits for its workers
        HoldScan(d, scanGate, &saveGate);
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return d.MailModel()->rowCount() == 3; }));
        std::vector<std::weak_ptr<tagMailItem>> sweep;
        for (tagMailItem* r : d.Context().g_arrMailItem().All())
            sweep.push_back(r->weak_from_this());
        d.saveDir = dir.path() + "/out";
        QDir().mkpath(d.saveDir);
        d.OnSaveFolder(kSaveEml);
        QVERIFY(d.IsSaveRunning());
        scanGate.closed = false;
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }));
        // The save holds the records that the chain pass let go of.
        for (const auto& w : sweep)
            QVERIFY(!w.expired());
        QVERIFY(d.IsSaveRunning());
        States s = ButtonStates(d);
        QVERIFY(!s.data && !s.save && s.stop);
        // Neither 数据 nor a direct start begins a scan while the save runs.
        const QString second = MakeImage(dir.path(), 2);
        d.source = second;
        d.OnDataButton();
        QCOMPARE(d.pickerOpened, 1);
        d.StartScan(second);
        QVERIFY(!d.IsScanRunning());
        saveGate.closed = false;
        QVERIFY(WaitUntil([&] { return !d.IsSaveRunning(); }));
        QCOMPARE(d.messages.last(), QString("成功保存 3 封邮件！"));
        const QStringList files = QDir(d.saveDir + "/收件箱").entryList(QDir::Files, QDir::Name);
        QCOMPARE(files.size(), 3);
        for (int i = 0; i < 3; ++i)
            QVERIFY(ReadFile(d.saveDir + "/收件箱/" + QString("message %1_[2009-11-%2 08 12 31].eml").arg(i).arg(10 + i)) ==
                    LongMessage(i));
        s = ButtonStates(d);
        QVERIFY(s.data && s.save && !s.stop);
        // Now a new scan runs, and the first run's records are gone with the last share of them.
        d.answer = QMessageBox::Yes;
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }));
        QCOMPARE(d.MailModel()->rowCount(), 2);
        for (const auto& w : sweep)
            QVERIFY(w.expired());
    }

    // A save started during a scan has its own stop: 停止 ends the save the pane shows, the scan reads on,
    // and the next 停止 ends the scan.
    void stopDuringASaveStartedInAScanEndsOnlyTheSave()
    {
        QTemporaryDir dir;
        TestDlg d;
        d.source = MakeDbxImage(dir.path(), 3, 4);
        Gate scanGate, saveGate;
        HoldScan(d, scanGate, &saveGate);
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return d.MailModel()->rowCount() == 3; }));
        d.saveDir = dir.path() + "/out";
        QDir().mkpath(d.saveDir);
        d.OnSaveFolder(kSaveEml);
        QVERIFY(d.IsSaveRunning());
        d.OnStopButton();
        QVERIFY(!d.Context().StopRequested());
        saveGate.closed = false;
        QVERIFY(WaitUntil([&] { return !d.IsSaveRunning(); }));
        QVERIFY(QDir(d.saveDir + "/收件箱").entryList(QDir::Files).size() < 3);
        // The scan was never asked to stop: it is still held at its gate, and 停止 is its own again.
        QVERIFY(d.IsScanRunning());
        QVERIFY(!d.Context().StopRequested());
        QVERIFY(ButtonStates(d).stop);
        d.OnStopButton();
        QVERIFY(d.Context().StopRequested());
        scanGate.closed = false;
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }));
        QVERIFY2(d.Progress()->Text().startsWith("扫描已停止"), qPrintable(d.Progress()->Text()));
        d.Context().g_bUnsaved() = 0;
    }

    // A save that ends while the scan goes on hands the progress pane back to the scan: its range, its
    // position and its text, not a bar that stays full or empty.
    void aSaveThatEndsDuringTheScanGivesThePaneBack()
    {
        QTemporaryDir dir;
        TestDlg d;
        d.source = MakeImage(dir.path(), 3, 4);
        Gate scanGate; // after the window: opened before the window waits for its workers
        HoldScan(d, scanGate);
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return d.MailModel()->rowCount() == 3; }));
        d.saveDir = dir.path() + "/out";
        QDir().mkpath(d.saveDir);
        d.OnSaveFolder(kSaveEml);
        QVERIFY(WaitUntil([&] { return !d.IsSaveRunning(); }));
        QCOMPARE(d.messages.last(), QString("成功保存 3 封邮件！"));
        QVERIFY(d.IsScanRunning());
        QCOMPARE(d.Progress()->maximum(), 10000);
        QVERIFY(d.Progress()->value() < d.Progress()->maximum());
        QVERIFY2(d.Progress()->Text().startsWith("已扫描 "), qPrintable(d.Progress()->Text()));
        QVERIFY(d.Button(135)->isEnabled()); // 停止 still stops the scan
        scanGate.closed = false;
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }));
        QVERIFY2(d.Progress()->Text().startsWith("扫描完成"), qPrintable(d.Progress()->Text()));
    }

    // One message saved by itself goes through the save job's path: a name that fits and cannot mislead,
    // the bytes as found, and no temporary file left.
    void aSingleMessageSaveFitsLongNamesAndSavesTheMessage()
    {
        QTemporaryDir dir;
        std::string gbkDate;
        for (int i = 0; i < 240; ++i)
            gbkDate += "\xD6\xD0"; // 480 bytes of GBK, 720 in UTF-8: a date that was not normalised
        std::string msg = Message(0);
        const std::string date = "Date: Tue, 10 Nov 2009 08:12:31 +0800";
        msg.replace(msg.find(date), date.size(), "Date: " + gbkDate);
        const std::string subject = "Subject: message 0";
        msg.replace(msg.find(subject), subject.size(), "Subject: =?utf-8?B?5Lit5paH?= \xe2\x80\xae" "gnp.exe");
        const QString image = dir.path() + "/one.img";
        {
            std::string bytes = "\r\n" + msg;
            bytes.resize(8192, '\0');
            std::ofstream(image.toStdString(), std::ios::binary) << bytes;
        }
        TestDlg d;
        d.source = image;
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }));
        QCOMPARE(d.MailModel()->rowCount(), 1);
        d.MailList()->setCurrentIndex(d.MailModel()->index(0, 0));
        d.saveDir = dir.path() + "/one";
        QDir().mkpath(d.saveDir);
        d.OnSaveSelected(kSaveEml);
        QVERIFY(WaitUntil([&] { return !d.IsSaveRunning(); }));
        const QStringList files = QDir(d.saveDir).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(files.size(), 1);
        const QByteArray name = QFile::encodeName(files[0]);
        QVERIFY(name.size() <= 255);
        QVERIFY(name.endsWith(".eml"));
        QVERIFY(name.startsWith("中文"));
        QVERIFY(!files[0].contains(QChar(0x202E)));
        QVERIFY(ReadFile(d.saveDir + "/" + files[0]) == msg);
        QVERIFY(d.messages.isEmpty());
        // The list cuts the long date; its tool tip shows it whole.
        const QModelIndex dateCell = d.MailModel()->index(0, MailListModel::kDate);
        QCOMPARE(dateCell.data(Qt::ToolTipRole).toString(), QString(240, QChar(0x4E2D)));
        QVERIFY(!d.MailModel()->index(0, MailListModel::kMarks).data(Qt::ToolTipRole).isValid());
    }

    // The preview is read on a worker: the window goes on while it is read, and a newer selection wins
    // over an older one whose reading has not ended.
    void thePreviewIsReadOnAWorkerAndTheNewestSelectionWins()
    {
        QTemporaryDir dir;
        TestDlg d;
        d.source = MakeImage(dir.path(), 4);
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }));
        Gate older; // after the window: opened before the window waits for its workers
        std::atomic<int> held{0};
        d.Host()->workerGate = [&](const char* where, uint64_t) {
            if (std::string(where) == "preview" && held.fetch_add(1) == 0)
                older.Wait();
        };
        d.MailList()->setCurrentIndex(d.MailModel()->index(3, 0)); // message 0: its worker waits
        // The older worker is at its gate before the newer one starts, however slowly threads start.
        QVERIFY(WaitUntil([&] { return held.load() == 1; }));
        QVERIFY(d.Preview()->toPlainText().isEmpty());
        d.MailList()->setCurrentIndex(d.MailModel()->index(1, 0)); // message 2
        QVERIFY(WaitUntil([&] { return d.Preview()->toPlainText().contains("Body of message 2"); }));
        older.closed = false;
        // Once the older worker has ended, whatever it could have sent is in the queue: deliver it.
        QVERIFY(WaitUntil([&] { return d.PreviewWorkersDone(); }));
        QCoreApplication::processEvents();
        QVERIFY(d.Preview()->toPlainText().contains("Body of message 2"));
        QVERIFY(!d.Preview()->toPlainText().contains("Body of message 0"));
        QCOMPARE(held.load(), 2);
    }

    void stopEndsAScan()
    {
        QTemporaryDir dir;
        TestDlg d;
        d.source = MakeImage(dir.path(), 3, 16384);
        d.OnDataButton();
        // Stop once the messages at the front were found, while 16 GiB are still to be read.
        QVERIFY(WaitUntil(
            [&] { return (d.Context().g_nMailCount().load() == 3 && d.Button(135)->isEnabled()) || !d.IsScanRunning(); }));
        QVERIFY(d.Button(135)->isEnabled());
        QVERIFY(!d.Button(134)->isEnabled());
        QElapsedTimer t;
        t.start();
        d.OnStopButton();
        QVERIFY(!d.Button(135)->isEnabled());
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }, 10000));
        QVERIFY(t.elapsed() < 5000);
        QVERIFY(d.Button(134)->isEnabled());
        QCOMPARE(d.MailModel()->rowCount(), 3);
        QCOMPARE(d.FolderTree()->topLevelItem(0)->child(0)->text(0), QString("收件箱 (3)"));
    }

    void enterAndEscapeAreSwallowed()
    {
        TestDlg d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        QTest::keyClick(d.MailList(), Qt::Key_Escape);
        QTest::keyClick(d.MailList(), Qt::Key_Return);
        QTest::keyClick(&d, Qt::Key_Escape);
        QVERIFY(d.isVisible());
        QVERIFY(d.questions.isEmpty());
    }

    void closingWithUnsavedResultsAsks()
    {
        TestDlg d;
        d.show();
        d.Context().g_bUnsaved() = 1;
        d.answer = QMessageBox::Yes; // 返回保存
        d.close();
        QVERIFY(d.isVisible());
        QCOMPARE(d.questions.size(), 1);
        QVERIFY(d.questions[0].startsWith("扫描到邮件"));
        d.answer = QMessageBox::No; // 直接退出
        d.close();
        QVERIFY(!d.isVisible());
    }

    // Closing during a scan, answering 停止并退出 and then 返回保存: the window stays and says where the
    // scan stopped, never that it completed.
    void closingDuringAScanAndGoingBackSaysWhereItStopped()
    {
        QTemporaryDir dir;
        TestDlg d;
        d.show();
        d.source = MakeImage(dir.path(), 3, 16384);
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return d.MailModel()->rowCount() == 3 || !d.IsScanRunning(); }));
        QVERIFY(d.IsScanRunning());
        d.answers = {QMessageBox::No, QMessageBox::Yes}; // 停止并退出, then 返回保存
        d.close();
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }));
        QVERIFY2(d.isVisible(), qPrintable(d.questions.join("|")));
        QCOMPARE(d.questions.size(), 2);
        const QString text = d.Progress()->Text();
        QVERIFY2(text.startsWith("扫描已停止：停在 "), qPrintable(text));
        QVERIFY2(text.contains("/ 16.0 GB"), qPrintable(text));
        QVERIFY2(text.contains("找到 3 封邮件"), qPrintable(text));
        QVERIFY(d.Progress()->value() < d.Progress()->maximum());
        d.Context().g_bUnsaved() = 0;
    }

    void rescanAsksFirstAndNoKeepsEverything()
    {
        QTemporaryDir dir;
        TestDlg d;
        d.source = MakeImage(dir.path(), 2);
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }));
        d.answer = QMessageBox::No;
        d.OnDataButton();
        QCOMPARE(d.questions.size(), 1);
        QVERIFY(d.Button(134)->isEnabled());
        QCOMPARE(d.MailModel()->rowCount(), 2);
    }

    void previewLoadsNothingAndRunsNothing()
    {
        class Probe : public CHtmlCtrl {
        public:
            QList<QUrl> asked;
            QVariant loadResource(int type, const QUrl& url) override
            {
                asked << url;
                return CHtmlCtrl::loadResource(type, url);
            }
        };
        Probe p;
        p.LoadHtmlText("<html><head><script>document.title='x'</script>"
                       "<link rel=stylesheet href=\"http://example.com/s.css\"></head><body>"
                       "<iframe src=\"http://example.com/f\"></iframe><img src=\"http://example.com/x.png\">"
                       "<p>visible text</p></body></html>");
        QVERIFY(p.toPlainText().contains("visible text"));
        // Whatever the document asked for, nothing was delivered.
        for (const QUrl& u : p.asked)
            QVERIFY(!p.CHtmlCtrl::loadResource(QTextDocument::ImageResource, u).isValid());
        QVERIFY(p.documentTitle().isEmpty());
        QVERIFY(!p.openLinks());
    }

    void theListFillsDuringAScanWithoutAClick()
    {
        QTemporaryDir dir;
        TestDlg d;
        QAbstractItemModelTester tester(d.MailModel());
        d.source = MakeImage(dir.path(), 5, 16384);
        d.OnDataButton();
        // Nobody touches the folder tree: the rows come in while 16 GiB are still being read.
        QVERIFY(WaitUntil([&] { return d.MailModel()->rowCount() == 5 || !d.IsScanRunning(); }));
        QVERIFY(d.IsScanRunning());
        QCOMPARE(d.MailModel()->index(0, 3).data().toString(), QString("message 4"));
        QCOMPARE(d.FolderTree()->topLevelItem(0)->child(0)->text(0), QString("收件箱 (5)"));
        // The progress text: percentage, speed, time left and messages found.
        QVERIFY(WaitUntil([&] { return d.Progress()->Text().contains("找到 5 封邮件"); }));
        const QString live = d.Progress()->Text();
        QVERIFY2(live.contains(QRegularExpression("已扫描 \\d+\\.\\d%")), qPrintable(live));
        QVERIFY2(live.contains(QRegularExpression("[\\d.]+ MB/s")), qPrintable(live));
        QVERIFY2(live.contains(QRegularExpression("剩余 (\\d\\d:\\d\\d:\\d\\d|--:--:--)")), qPrintable(live));
        QVERIFY2(live.contains("找到 5 封邮件"), qPrintable(live));
        // After 停止 the window says that the scan stopped, and where.
        d.OnStopButton();
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }));
        const QString stopped = d.Progress()->Text();
        QVERIFY2(stopped.startsWith("扫描已停止：停在 "), qPrintable(stopped));
        QVERIFY2(stopped.contains(QRegularExpression("第 \\d+ 扇区")), qPrintable(stopped));
        QVERIFY2(stopped.contains("/ 16.0 GB"), qPrintable(stopped));
        QVERIFY2(stopped.contains("找到 5 封邮件"), qPrintable(stopped));
        QCOMPARE(d.MailModel()->rowCount(), 5);
    }

    void aFinishedScanSaysSo()
    {
        QTemporaryDir dir;
        TestDlg d;
        d.source = MakeImage(dir.path(), 3);
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }));
        const QString done = d.Progress()->Text();
        QVERIFY2(done.startsWith("扫描完成：12.0 KB，用时 "), qPrintable(done));
        QVERIFY2(done.endsWith("找到 3 封邮件"), qPrintable(done));
        QCOMPARE(d.Progress()->value(), d.Progress()->maximum());
    }

    void aSourceThatCannotBeOpenedSaysWhy()
    {
        TestDlg d;
        d.source = "/nonexistent/vellox/image.img";
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }));
        QVERIFY2(d.Progress()->Text().startsWith("无法打开数据源："), qPrintable(d.Progress()->Text()));
        QVERIFY(d.Progress()->Text().size() > QString("无法打开数据源：").size());
    }

    void questionsNameTheButtonsUnderThem_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("safe"); // the answer of Esc and of the default button
        QTest::newRow("rescan") << 0 << "取消";
        QTest::newRow("scan running") << 1 << "继续扫描";
        QTest::newRow("unsaved results") << 2 << "返回保存";
    }

    void questionsNameTheButtonsUnderThem()
    {
        QFETCH(int, which);
        QFETCH(QString, safe);
        const Question* questions[] = {&kIds104Rescan, &kIds106ScanRunning, &kIds149Unsaved};
        TestDlg d;
        auto box = CVelloxDlg::MakeQuestionBox(&d, d.windowTitle(), *questions[which]);
        QStringList labels;
        for (QAbstractButton* b : box->buttons())
            labels << b->text();
        QCOMPARE(labels.size(), 2);
        // Every button is named in the text, and every name in the text is a button.
        QStringList named;
        auto it = QRegularExpression("“([^”]+)”").globalMatch(box->text());
        while (it.hasNext())
            named << it.next().captured(1);
        named.removeDuplicates();
        std::sort(labels.begin(), labels.end());
        std::sort(named.begin(), named.end());
        QCOMPARE(named, labels);
        QCOMPARE(box->escapeButton()->text(), safe);
        QCOMPARE(box->defaultButton()->text(), safe);
    }

    void unsavedQuestionEscapeKeepsTheWindow()
    {
        // The real box, answered with Esc: the window stays and the results with it.
        CVelloxDlg d;
        d.show();
        d.Context().g_bUnsaved() = 1;
        QTimer::singleShot(100, [] {
            if (QWidget* box = QApplication::activeModalWidget())
                QTest::keyClick(box, Qt::Key_Escape);
        });
        d.close();
        QVERIFY(d.isVisible());
        d.Context().g_bUnsaved() = 0;
    }

    void qtTextsAreChinese()
    {
        if (!InstallQtChineseTranslations(*QCoreApplication::instance()))
            QSKIP("qtbase_zh_CN.qm is not installed (qt6-translations-l10n)");
        QMessageBox box(QMessageBox::Question, "t", "x", QMessageBox::Ok | QMessageBox::Cancel);
        QCOMPARE(box.button(QMessageBox::Cancel)->text(), QString("取消"));
        QCOMPARE(QCoreApplication::translate("QFileDialog", "Look in:"), QString("查找范围："));
    }

    void keysDoWhatTheirButtonsDo()
    {
        QTemporaryDir dir;
        TestDlg d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        d.activateWindow();
        // The tool tips name the keys.
        const std::pair<int, const char*> tips[] = {{133, "Ctrl+S"}, {134, "F5"}, {148, "F1"}, {138, "Ctrl+F"},
                                                    {138, "F3"}, {135, "Esc"}};
        for (const auto& [id, key] : tips)
            QVERIFY2(d.Button(id)->toolTip().contains(key), key);
        // F5 starts a new scan.
        d.source = MakeImage(dir.path(), 3, 16384);
        QTest::keyClick(d.MailList(), Qt::Key_F5);
        QCOMPARE(d.pickerOpened, 1);
        QVERIFY(WaitUntil([&] { return d.MailModel()->rowCount() == 3 || !d.IsScanRunning(); }));
        // Ctrl+F searches, F3 finds the same text again.
        QTest::keyClick(d.MailList(), Qt::Key_F, Qt::ControlModifier);
        QCOMPARE(d.searches.size(), 1);
        QCOMPARE(d.MailModel()->index(d.MailList()->currentIndex().row(), 3).data().toString(), QString("message 1"));
        QTest::keyClick(d.MailList(), Qt::Key_F3);
        QCOMPARE(d.searches.size(), 1);
        // Esc stops the scan.
        QVERIFY(d.IsScanRunning());
        QTest::keyClick(d.MailList(), Qt::Key_Escape);
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }, 10000));
        QVERIFY(d.Progress()->Text().startsWith("扫描已停止"));
        QVERIFY(d.isVisible());
    }

    void senderSortIgnoresQuotesAndAngleBrackets()
    {
        MailListModel model;
        QAbstractItemModelTester tester(&model);
        tagMailItem a, b, c, z;
        z.SetFromText(u"\"zed\" <a@example.org>");
        b.SetFromText(u"<bob@example.org>");
        a.SetFromText(u"alice@example.org");
        c.SetFromText(u"\"carol\" <c@example.org>");
        model.SetRecords({&z, &b, &a, &c});
        model.sort(MailListModel::kFrom, Qt::AscendingOrder);
        QCOMPARE(model.RecordAt(0), &a);
        QCOMPARE(model.RecordAt(1), &b);
        QCOMPARE(model.RecordAt(2), &c);
        QCOMPARE(model.RecordAt(3), &z);
        model.Clear();
    }

    // A FAT image made at test time: each message's file name shows in 位置, the strip over the list marks
    // each message in the colour of its state, a click on a mark selects its row, and the properties name
    // the path, the partition and the state.
    void sourceMapAndLocationColumn()
    {
        if (std::system("command -v mformat >/dev/null 2>&1 && command -v mcopy >/dev/null 2>&1") != 0)
            QSKIP("mtools is not installed; scripts/setup.sh installs it for the tests");
        QTemporaryDir dir;
        const QString image = dir.filePath("fat.img");
        const QString names[] = {"first.eml", "second.eml", "third.eml"};
        // 5 MiB of padding after each message's file spreads their marks over the strip.
        std::string script = "truncate -s 16M '" + image.toStdString() + "' && mformat -i '" + image.toStdString() +
                             "' :: && head -c 5000000 /dev/zero > '" + dir.filePath("pad").toStdString() + "'";
        for (int i = 0; i < 3; ++i) {
            const QString file = dir.filePath(names[i]);
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QStringLiteral("Received: from a.example by b.example; Mon, 1 Jan 2024 10:00:00 +0800\r\n"
                                   "From: a@b.example\r\nTo: c@d.example\r\nDate: Mon, 1 Jan 2024 10:0%1:00 +0800\r\n"
                                   "Subject: %2\r\n\r\nText.\r\n")
                        .arg(i)
                        .arg(names[i])
                        .toUtf8());
            f.close();
            script += " && mcopy -i '" + image.toStdString() + "' '" + file.toStdString() + "' ::/" + names[i].toStdString();
            if (i < 2)
                script += " && mcopy -i '" + image.toStdString() + "' '" + dir.filePath("pad").toStdString() + "' ::/pad" +
                          std::to_string(i);
        }
        QCOMPARE(std::system((script + " >/dev/null 2>&1").c_str()), 0);
        TestDlg d;
        d.resize(1280, 800);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        d.source = image;
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }));
        QTest::qWait(20);
        QCOMPARE(d.MailModel()->rowCount(), 3);
        QCOMPARE(d.MailModel()->headerData(MailListModel::kLocation, Qt::Horizontal).toString(), QStringLiteral("位置"));
        QVERIFY(!d.MailList()->isColumnHidden(MailListModel::kLocation));
        for (int row = 0; row < 3; ++row) {
            const tagMailItem* m = d.MailModel()->RecordAt(row);
            QCOMPARE(d.MailModel()->index(row, MailListModel::kLocation).data().toString(),
                     QString::fromStdU16String(m->SubjectText()));
        }
        const auto& marks = d.SourceMap()->Marks();
        QCOMPARE(marks.size(), size_t(3));
        QVERIFY(d.SourceMap()->XOf(marks[1].offset) - d.SourceMap()->XOf(marks[0].offset) > 20);
        for (const auto& mark : marks) {
            QCOMPARE(mark.state, CSourceMap::kAllocated);
            d.MailList()->clearSelection();
            QTest::mouseClick(d.SourceMap(), Qt::LeftButton, {}, QPoint(d.SourceMap()->XOf(mark.offset), 4));
            QCOMPARE(static_cast<const void*>(d.MailModel()->RecordAt(d.MailList()->currentIndex().row())), mark.key);
        }
        d.messages.clear();
        d.ShowMailProperties();
        QCOMPARE(d.messages.size(), 1);
        QVERIFY2(d.messages[0].contains(QStringLiteral("路  径： /")) && d.messages[0].contains(QStringLiteral("第 1 个")) &&
                     d.messages[0].contains(QStringLiteral("现有文件")),
                 qPrintable(d.messages[0]));
    }

    void columnsShowTheirTextsAndTheLastTakesTheRest()
    {
        QTemporaryDir dir;
        TestDlg d;
        d.resize(1280, 800);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        d.source = MakeImage(dir.path(), 4);
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }));
        QTest::qWait(20);
        const QFontMetrics fm(d.MailList()->font());
        for (int row = 0; row < d.MailModel()->rowCount(); ++row)
            for (int col : {int(MailListModel::kFrom), int(MailListModel::kDate)}) {
                const QString text = d.MailModel()->index(row, col).data().toString();
                QVERIFY2(d.MailList()->columnWidth(col) > fm.horizontalAdvance(text), qPrintable(text));
            }
        // Without file systems there is no place to show; the subject takes what the other columns leave.
        QVERIFY(d.MailList()->isColumnHidden(MailListModel::kLocation));
        QCOMPARE(d.MailList()->header()->sectionResizeMode(MailListModel::kSubject), QHeaderView::Stretch);
        int sum = 0;
        for (int col = 0; col < MailListModel::kColumnCount; ++col)
            sum += d.MailList()->columnWidth(col);
        QCOMPARE(sum, d.MailList()->viewport()->width());
        // The progress text has room at both sizes, and 停止 stays inside the window.
        for (const QSize size : {QSize(1280, 800), QSize(800, 600)}) {
            d.resize(size);
            QTest::qWait(10);
            const QFontMetrics pfm(d.Progress()->font());
            const QStringList lines = d.Progress()->Text().split("\r\n");
            for (const QString& line : lines)
                QVERIFY2(pfm.horizontalAdvance(line) < d.Progress()->width() - 10, qPrintable(line));
            QVERIFY(d.Button(135)->geometry().right() < d.width());
            QVERIFY(d.Progress()->geometry().right() < d.Button(135)->geometry().left());
            QVERIFY(d.Progress()->geometry().left() > d.Button(138)->geometry().right());
        }
    }

    // Copies fold into one row per message while the scan runs and after it: the count is right at both
    // times, the row is the kept copy (the first of the whole, longest ones), and the folder counts messages.
    void copiesFoldIntoOneRowDuringAndAfterTheScan()
    {
        QTemporaryDir dir;
        TestDlg d;
        QAbstractItemModelTester tester(d.MailModel());
        d.source = MakeCopiesImage(dir.path(), 4);
        Gate scanGate; // holds the scan after its first chunk, while the copies' keys are read
        HoldScan(d, scanGate);
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return d.Context().g_nMailCount().load() == 4; }));
        QVERIFY(WaitUntil([&] { return d.CopyKeysPending() == 0 && d.MailModel()->rowCount() == 2; }));
        QVERIFY(d.IsScanRunning());
        QCOMPARE(RowsWithCopies(d), QStringList({"beta:1", "alpha:3"}));
        QCOMPARE(d.FolderTree()->topLevelItem(0)->child(0)->text(0), QString("收件箱 (2)"));
        scanGate.closed = false;
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning() && d.CopyKeysPending() == 0; }));
        QTest::qWait(0);
        QCOMPARE(RowsWithCopies(d), QStringList({"beta:1", "alpha:3"}));
        QCOMPARE(d.MailModel()->RecordAt(1)->StartByte(), uint64_t(2)); // the first copy, behind its CR LF
        QCOMPARE(d.MailModel()->RecordAt(0)->StartByte(), uint64_t(8192 + 2));
        QCOMPARE(d.FolderTree()->topLevelItem(0)->child(0)->text(0), QString("收件箱 (2)"));
        QCOMPARE(d.MailModel()->headerData(MailListModel::kCopies, Qt::Horizontal).toString(), QString("副本"));

        // The properties name every place the message lies, the row's own copy first.
        d.MailList()->setCurrentIndex(d.MailModel()->index(1, 0));
        d.messages.clear();
        d.ShowMailProperties();
        QCOMPARE(d.messages.size(), 1);
        const QString props = d.messages[0];
        for (const uint64_t at : {2ull, 2 * 8192 + 2ull, 3 * 8192 + 2ull})
            QVERIFY2(props.contains(QString("偏  移： 第 %1 字节").arg(at)), qPrintable(props));
        QVERIFY2(props.startsWith("副本 1 / 3（列表中显示、默认保存的一份）"), qPrintable(props));
        QVERIFY2(props.contains("副本 3 / 3\r\n"), qPrintable(props));
        QCOMPARE(props.count("数据源： "), 3);
        // A message without copies tells its one place, without copy headings.
        d.MailList()->setCurrentIndex(d.MailModel()->index(0, 0));
        d.ShowMailProperties();
        QVERIFY2(!d.messages[1].contains("副本"), qPrintable(d.messages[1]));
        QVERIFY(d.messages[1].contains(QString("偏  移： 第 %1 字节").arg(8192 + 2)));
    }

    // The save dialog's choices: one file per message by default, every copy when asked, and mbox (one
    // file for the folder that reads back to each message's bytes).
    void theSaveDialogWritesOnePerMessageEveryCopyOrMbox_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<bool>("allCopies");
        QTest::addColumn<QList<int>>("written"); // indexes in CopiesMessages(), in file or mbox order
        QTest::newRow("eml, one per message") << int(SaveFormat::kEml) << false << QList<int>{1, 0};
        QTest::newRow("eml, every copy") << int(SaveFormat::kEml) << true << QList<int>{3, 2, 1, 0};
        QTest::newRow("mbox, one per message") << int(SaveFormat::kMbox) << false << QList<int>{0, 1};
        QTest::newRow("mbox, every copy") << int(SaveFormat::kMbox) << true << QList<int>{0, 1, 2, 3};
    }

    void theSaveDialogWritesOnePerMessageEveryCopyOrMbox()
    {
        QFETCH(int, format);
        QFETCH(bool, allCopies);
        QFETCH(QList<int>, written);
        QTemporaryDir dir;
        TestDlg d;
        d.source = MakeCopiesImage(dir.path());
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning() && d.CopyKeysPending() == 0; }));
        QTest::qWait(0);
        QCOMPARE(d.MailModel()->rowCount(), 2);
        d.saveDir = dir.path() + "/out";
        QDir().mkpath(d.saveDir);
        d.saveFormat = static_cast<SaveFormat>(format);
        d.allCopies = allCopies;
        d.OnSaveFolder(kSaveEml);
        QVERIFY(WaitUntil([&] { return !d.IsSaveRunning(); }));
        QCOMPARE(d.messages.last(), QString("成功保存 %1 封邮件！").arg(written.size()));
        const std::vector<std::string> messages = CopiesMessages();
        if (format == int(SaveFormat::kMbox)) {
            QCOMPARE(QDir(d.saveDir).entryList(QDir::Files | QDir::Hidden), QStringList({"收件箱.mbox"}));
            const std::vector<ByteString> back = ReadMboxrd(ReadFile(d.saveDir + "/收件箱.mbox"));
            QCOMPARE(back.size(), size_t(written.size()));
            for (int i = 0; i < written.size(); ++i)
                QVERIFY2(back[i] == messages[written[i]], qPrintable(QString::number(i)));
            return;
        }
        // The files of one message take _1, _2 after the first's name; the newest is written first.
        const QString folder = d.saveDir + "/收件箱";
        QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
        QCOMPARE(names.size(), written.size());
        QStringList expected;
        QList<int> alpha;
        for (int i : written) {
            if (i == 1)
                expected << "beta_[2009-11-10 08 12 31].eml";
            else
                alpha << i;
        }
        for (int n = 0; n < alpha.size(); ++n)
            expected << (n == 0 ? QString("alpha_[2009-11-10 08 12 31].eml")
                                : QString("alpha_[2009-11-10 08 12 31]_%1.eml").arg(n));
        expected.sort();
        QCOMPARE(names, expected);
        QVERIFY(ReadFile(folder + "/beta_[2009-11-10 08 12 31].eml") == messages[1]);
        for (int n = 0; n < alpha.size(); ++n)
            QVERIFY2(ReadFile(folder + "/" + expected[n]) == messages[alpha[n]], qPrintable(expected[n]));
    }

    // 保存附件 in the save dialog writes each message's attachments, decoded, into a folder beside its file;
    // 另存为 on the preview's attachment line writes one attachment where the user chose, and a link of
    // the same form that the message itself holds does nothing.
    void attachmentsFromTheSaveDialogAndFromThePreview()
    {
        QTemporaryDir dir;
        TestDlg d;
        const std::string parts =
            "Received: from mx by mail; Tue, 10 Nov 2009 08:12:31 +0800\r\nFrom: a@example.org\r\n"
            "To: bob@example.com\r\nSubject: parts\r\nDate: Tue, 10 Nov 2009 08:12:31 +0800\r\n"
            "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n"
            "<p>see <a href=\"app:save-attachment/0123/0\">this</a></p>\r\n"
            "--b\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            "UEFZTE9BRA==\r\n--b\r\nContent-Disposition: attachment; filename*=utf-8''%E4%B8%AD%E6%96%87.txt\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=C3=A9\r\n--b--\r\n";
        std::string image = "\r\n" + parts;
        image.resize(8192, '\0');
        image += "\r\n" + Message(1);
        image.resize(12288, '\0');
        d.source = dir.path() + "/parts.img";
        std::ofstream(d.source.toStdString(), std::ios::binary) << image;
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning(); }));
        QCOMPARE(d.MailModel()->rowCount(), 2);

        d.saveDir = dir.path() + "/out";
        QDir().mkpath(d.saveDir);
        d.attachments = true;
        d.OnSaveFolder(SaveFormat::kEml);
        QVERIFY(WaitUntil([&] { return !d.IsSaveRunning(); }));
        QCOMPARE(d.messages.last(), QString("成功保存 2 封邮件！\n保存附件 2 个。"));
        const QString inbox = d.saveDir + "/收件箱";
        QCOMPARE(QDir(inbox).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList({"parts_[2009-11-10 08 12 31]"}));
        const QString folder = inbox + "/parts_[2009-11-10 08 12 31]";
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name), QStringList({"a.bin", "中文.txt"}));
        QVERIFY(ReadFile(folder + "/a.bin") == "PAYLOAD");
        QVERIFY(ReadFile(folder + "/中文.txt") == "café");

        int row = 0;
        while (row < d.MailModel()->rowCount() &&
               d.MailModel()->index(row, MailListModel::kSubject).data().toString() != "parts")
            ++row;
        d.MailList()->setCurrentIndex(d.MailModel()->index(row, 0));
        QVERIFY(WaitUntil([&] { return d.Preview()->toHtml().contains("另存为"); }));
        QStringList ours;
        const QRegularExpression href("href=\"(app:save-attachment/[^\"]+)\"");
        for (auto it = href.globalMatch(d.Preview()->toHtml()); it.hasNext();) {
            const QString link = it.next().captured(1);
            if (!link.startsWith("app:save-attachment/0123/"))
                ours << link;
        }
        QCOMPARE(ours.size(), 2);
        d.saveDir = dir.path() + "/single";
        QDir().mkpath(d.saveDir);
        const int said = d.messages.size();
        emit d.Preview()->anchorClicked(QUrl("app:save-attachment/0123/0"));
        QTest::qWait(50);
        QVERIFY(!d.IsSaveRunning());
        QVERIFY(QDir(d.saveDir).isEmpty());
        emit d.Preview()->anchorClicked(QUrl(ours[1]));
        QVERIFY(WaitUntil([&] { return !d.IsSaveRunning() && QFile::exists(d.saveDir + "/中文.txt"); }));
        QVERIFY(ReadFile(d.saveDir + "/中文.txt") == "café");
        QCOMPARE(QDir(d.saveDir).entryList(QDir::Files | QDir::Hidden), QStringList({"中文.txt"}));
        QCOMPARE(d.messages.size(), said);
        const States s = ButtonStates(d);
        QVERIFY(s.data && s.save);
    }

    // A message that cannot be read again from its source is saved by itself as its text, under a .txt
    // name, and the window says so; the file holds exactly the text rendering (without a body, which the
    // record does not keep).
    void aSingleMessageSaveFallsBackToItsTextAndSaysSo()
    {
        QTemporaryDir dir;
        TestDlg d;
        d.source = MakeImage(dir.path(), 2);
        d.OnDataButton();
        QVERIFY(WaitUntil([&] { return !d.IsScanRunning() && d.CopyKeysPending() == 0; }));
        QVERIFY(QFile::remove(d.source)); // the disk went away
        d.MailList()->setCurrentIndex(d.MailModel()->index(0, 0));
        const tagMailItem* m = d.MailModel()->RecordAt(0);
        d.saveDir = dir.path() + "/one";
        QDir().mkpath(d.saveDir);
        d.OnSaveSelected(kSaveEml);
        QVERIFY(WaitUntil([&] { return !d.IsSaveRunning(); }));
        const QStringList files = QDir(d.saveDir).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(files, QStringList({"message 1 [2009-11-11 08 12 31].txt"}));
        // The record keeps no body and the disk is gone: the text holds the header lines.
        QVERIFY(ReadFile(d.saveDir + "/" + files[0]) == BuildTxtText(*m, u""));
        QCOMPARE(d.messages.size(), 1);
        QCOMPARE(d.messages[0], QString("未能从数据源重新读出这封邮件，已将它的文字保存为：\r\n%1").arg(d.saveDir + "/" + files[0]));
        QVERIFY(d.Button(134)->isEnabled());
        QVERIFY(d.Button(133)->isEnabled());
    }

    void pickerListsFilesAndRefusesRoots()
    {
        QTemporaryDir dir;
        CDataDlg picker;
        QVERIFY(!picker.OkButton()->isEnabled());
        const QString img = MakeImage(dir.path(), 1);
        QVERIFY(picker.AddImageFile(img));
        QVERIFY(picker.OkButton()->isEnabled());
        QVERIFY(picker.Tree()->currentItem()->text(0).startsWith(img + "  ("));
        QVERIFY(picker.Tree()->currentItem()->text(0).endsWith("M)"));
        // A file without a single byte is not added (one shorter than a sector is: its partial sector counts).
        std::ofstream(dir.path().toStdString() + "/tiny.img") << "";
        QVERIFY(!picker.AddImageFile(dir.path() + "/tiny.img"));
        picker.accept();
        QCOMPARE(picker.Source(), img);
    }
};

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    InitEncodeTypes();
    MainWindowTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "mainwindow_test.moc"

// The permission path of the source picker, against a stand-in for the disk service (udisks_mock.cpp) on a
// private session bus: ctest runs this program under dbus-run-session.
#include "app/datadlg.h"
#include "app/strings.h"
#include "app/udisks.h"
#include "source/disk.h"
#include "source/grantedfd.h"

#include <QApplication>
#include <QDBusConnection>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <fstream>

using namespace vellox;
using namespace vellox::ui;

namespace {

// Fills the lowest-numbered placeholder of Tr(text) with the device path through QString::arg, so
// the rows can build the exact reason they expect, e.g. Line(kDiskAccessRefused, "/dev/mockdeny").
QString Line(const char* text, const QString& device)
{
    return Tr(text).arg(device);
}

} // namespace

// The slots share one mock process, started once in initTestCase and serving the image in m_dir.
// QTest runs the slots in declaration order, which matters because the last one kills the mock.
// After every slot, and after each row of answers, cleanup revokes the descriptors a granted
// request left behind, so each row starts without access.
class UdisksTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_image;
    // The image's contents, 3 * 512 + 77 = 1613 bytes. answers derives the sizes it requests from
    // their length and compares the sectors it reads against them.
    std::string m_bytes;
    // Started with the image path as its one argument. Its standard output gives a line holding
    // "ready" once it is up, then one line per call it receives, which takeCalls collects.
    QProcess m_mock;

    // What the mock was asked since the last call, one "METHOD OBJECT interactive=N" per line.
    QStringList takeCalls()
    {
        // Gives the line of the latest call up to 100 ms to arrive; when nothing comes, the wait
        // just times out and whatever was already buffered is returned.
        m_mock.waitForReadyRead(100);
        QStringList calls;
        for (const QByteArray& line : m_mock.readAllStandardOutput().split('\n'))
            if (!line.isEmpty())
                calls << QString::fromUtf8(line);
        return calls;
    }

    bool startMock()
    {
        m_mock.start(QStringLiteral(VELLOX_UDISKS_MOCK), {m_image});
        if (!m_mock.waitForStarted(10000))
            return false;
        // Output before the ready line is read and thrown away. Ten seconds with no new output, or
        // the process ending, makes startup fail.
        while (m_mock.waitForReadyRead(10000))
            if (m_mock.readAllStandardOutput().contains("ready"))
                return true;
        return false;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run under dbus-run-session");
        // Three sectors and a bit, with a different byte at every place, so a read from the wrong offset shows.
        m_bytes.resize(3 * 512 + 77);
        for (size_t i = 0; i < m_bytes.size(); ++i)
            m_bytes[i] = static_cast<char>(i * 7 + i / 251);
        m_image = m_dir.filePath("disk.img");
        std::ofstream(m_image.toStdString(), std::ios::binary) << m_bytes;
        QVERIFY(startMock());
    }

    void cleanupTestCase()
    {
        m_mock.kill();
        m_mock.waitForFinished();
    }

    void cleanup() { RevokeGrantedDescriptors(); }

    void objectPaths()
    {
        // Plain device names pass through after the fixed prefix. In "dm-0" the hyphen, byte 0x2d,
        // becomes "_2d", giving "dm_2d0".
        QCOMPARE(CDiskAccess::ObjectPathFor("sdb1"), QString("/org/freedesktop/UDisks2/block_devices/sdb1"));
        QCOMPARE(CDiskAccess::ObjectPathFor("nvme0n1p2"), QString("/org/freedesktop/UDisks2/block_devices/nvme0n1p2"));
        QCOMPARE(CDiskAccess::ObjectPathFor("dm-0"), QString("/org/freedesktop/UDisks2/block_devices/dm_2d0"));
    }

    void answers_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("sizeShown"); // change to the image's size, in bytes
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<QString>("reason"); // empty when granted
        QTest::addColumn<QStringList>("calls");
        // The mock logs OpenForBackup first for each device it is asked about. Only the mockbusy
        // row also expects a read-only OpenDevice after it, and mockgone expects no line at all,
        // since no call reaches the mock for it.
        const QString backup = "OpenForBackup /org/freedesktop/UDisks2/block_devices/%1 interactive=1";
        const QString plain = "OpenDevice r /org/freedesktop/UDisks2/block_devices/%1 interactive=1";
        QTest::newRow("granted") << "mockgrant" << 0LL << 5000 << QString() << QStringList{backup.arg("mockgrant")};
        QTest::newRow("in use: the read-only open after the exclusive one")
            << "mockbusy" << 0LL << 5000 << QString() << QStringList{backup.arg("mockbusy"), plain.arg("mockbusy")};
        // With 512 added, the request claims 2125 bytes against the image's 1613; with -1 it
        // claims 1612. Both mismatches end in kDiskAccessSizeDiffers after the backup open.
        QTest::newRow("a sector more than shown") << "mockgrant" << 512LL << 5000
                                                  << Line(kDiskAccessSizeDiffers, "/dev/mockgrant")
                                                  << QStringList{backup.arg("mockgrant")};
        QTest::newRow("one byte less than shown")
            << "mockgrant" << -1LL << 5000 << Line(kDiskAccessSizeDiffers, "/dev/mockgrant")
            << QStringList{backup.arg("mockgrant")};
        QTest::newRow("polkit says no") << "mockdeny" << 0LL << 5000 << Line(kDiskAccessRefused, "/dev/mockdeny")
                                        << QStringList{backup.arg("mockdeny")};
        QTest::newRow("dialog dismissed") << "mockdismiss" << 0LL << 5000
                                          << Line(kDiskAccessDismissed, "/dev/mockdismiss")
                                          << QStringList{backup.arg("mockdismiss")};
        QTest::newRow("descriptor open for writing")
            << "mockwritable" << 0LL << 5000 << Line(kDiskAccessWritable, "/dev/mockwritable")
            << QStringList{backup.arg("mockwritable")};
        // The 300 ms timeout lets the timeout reason arrive well inside the 10 s wait below, while
        // the other rows keep 5000 ms.
        QTest::newRow("dialog never answered") << "mockhang" << 0LL << 300
                                               << Line(kDiskAccessTimeout, "/dev/mockhang")
                                               << QStringList{backup.arg("mockhang")};
        QTest::newRow("device gone") << "mockgone" << 0LL << 5000 << Line(kDiskAccessVanished, "/dev/mockgone")
                                     << QStringList{};
    }

    void answers()
    {
        QFETCH(QString, name);
        QFETCH(qint64, sizeShown);
        QFETCH(int, timeoutMs);
        QFETCH(QString, reason);
        QFETCH(QStringList, calls);
        takeCalls();
        CDiskAccess access(QDBusConnection::sessionBus());
        QVERIFY(access.IsServiceAvailable());
        access.SetTimeout(timeoutMs);
        QSignalSpy finished(&access, &CDiskAccess::Finished);
        // The third argument is the size the picker showed. Request returns true once it has
        // started, and the outcome comes later through the Finished signal.
        QVERIFY(access.Request(name, name, m_bytes.size() + sizeShown));
        QVERIFY(access.IsBusy());
        QVERIFY2(!access.Request(name, name, m_bytes.size()), "a second request while one is pending");
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.size(), 1);
        // Finished carries a success flag and a reason. The flag is true exactly when the reason
        // is empty, and the reason is a single line.
        QCOMPARE(finished[0][0].toBool(), reason.isEmpty());
        QCOMPARE(finished[0][1].toString(), reason);
        QVERIFY(!reason.contains('\n'));
        QVERIFY(!access.IsBusy());
        QCOMPARE(takeCalls(), calls);

        // The source string now opens through the descriptor, and reads the image's bytes; or not at all.
        CDisk disk;
        if (!reason.isEmpty()) {
            QVERIFY(!disk.Open(name.toStdString()));
            return;
        }
        QVERIFY2(disk.Open(name.toStdString()), disk.LastError().c_str());
        QCOMPARE(disk.GetSizeBytes(), quint64(m_bytes.size()));
        // 1613 bytes make three whole sectors and 77 bytes, so the sector count rounds up to 4.
        QCOMPARE(disk.GetSectorCount(), quint64(4));
        // The buffer starts as '?' so that bytes the read never writes would show. The last 2048 -
        // 1613 = 435 bytes, past the device's end, must come back as zeros.
        std::string read(4 * 512, '?');
        QVERIFY(disk.ReadSectors(read.data(), read.size(), 0));
        QVERIFY(read == m_bytes + std::string(read.size() - m_bytes.size(), '\0'));
    }

    void pickerAsksWhenALockedDiskIsChosen()
    {
        CDataDlg picker;
        // The later findChild call finds this object among the picker's children, so the picker
        // keeps it and the spy can be attached to it.
        picker.SetDiskAccess(new CDiskAccess(QDBusConnection::sessionBus()));
        picker.ShowLockedSources({{"mockgrant", "mockgrant", quint64(m_bytes.size())}});
        QTreeWidgetItem* root = picker.Tree()->topLevelItem(0);
        QTreeWidgetItem* item = root->child(root->childCount() - 1);
        // A 1613-byte source shows as 0.00M, and the Tr(kNeedsPermission) suffix stays on its
        // caption until access is granted.
        QCOMPARE(item->text(0), QString("mockgrant  (0.00M)") + Tr(kNeedsPermission));
        picker.Tree()->setCurrentItem(item);
        QVERIFY(picker.OkButton()->isEnabled());
        QSignalSpy finished(picker.findChild<CDiskAccess*>(), &CDiskAccess::Finished);
        // For a locked item, accept does not close the dialog at once: it starts the request, and
        // the result is only set once Finished arrives.
        picker.accept();
        // While the user answers, the choice cannot change.
        QCOMPARE(picker.Notice()->text(), Line(kDiskAccessAsking, "/dev/mockgrant"));
        QVERIFY(!picker.Tree()->isEnabled());
        QVERIFY(!picker.OkButton()->isEnabled());
        QVERIFY(finished.wait(10000));
        QCOMPARE(picker.result(), int(QDialog::Accepted));
        QCOMPARE(picker.Source(), QString("mockgrant"));
        QCOMPARE(item->text(0), QString("mockgrant  (0.00M)"));
        QVERIFY(picker.Notice()->isHidden());
    }

    void pickerStaysAsItWasAfterARefusal()
    {
        CDataDlg picker;
        picker.SetDiskAccess(new CDiskAccess(QDBusConnection::sessionBus()));
        picker.ShowLockedSources({{"mockdeny", "mockdeny", quint64(m_bytes.size())}});
        QTreeWidgetItem* root = picker.Tree()->topLevelItem(0);
        QTreeWidgetItem* item = root->child(root->childCount() - 1);
        const QString caption = item->text(0);
        picker.Tree()->setCurrentItem(item);
        QSignalSpy finished(picker.findChild<CDiskAccess*>(), &CDiskAccess::Finished);
        picker.accept();
        QVERIFY(finished.wait(10000));
        QCOMPARE(picker.result(), int(QDialog::Rejected));
        QVERIFY(picker.Source().isEmpty());
        QCOMPARE(picker.Notice()->text(), Line(kDiskAccessRefused, "/dev/mockdeny"));
        QVERIFY(!picker.Notice()->isHidden());
        QVERIFY(picker.Tree()->isEnabled());
        QVERIFY(picker.OkButton()->isEnabled());
        QCOMPARE(picker.Tree()->currentItem(), item);
        QCOMPARE(item->text(0), caption);
        // Choosing it again asks again.
        picker.accept();
        QVERIFY(finished.wait(10000));
        // The spy saw both requests, so a count of 2 shows that a refused device is asked about
        // again on the next accept.
        QCOMPARE(finished.size(), 2);
    }

    // Last: stops the stand-in.
    void withoutTheServiceThePickerSaysHowToGetAccess()
    {
        // With the mock gone nobody answers on the bus, so this slot must stay the last one
        // declared.
        m_mock.kill();
        m_mock.waitForFinished();
        CDiskAccess access(QDBusConnection::sessionBus());
        QVERIFY(!access.IsServiceAvailable());
        QSignalSpy finished(&access, &CDiskAccess::Finished);
        // Even without the service, Request starts and reports failure through Finished, with the
        // how-to text as the reason.
        QVERIFY(access.Request("mockgrant", "mockgrant", m_bytes.size()));
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished[0][0].toBool(), false);
        QCOMPARE(finished[0][1].toString(), Tr(kDiskAccessHowTo));

        CDataDlg picker;
        picker.SetDiskAccess(new CDiskAccess(QDBusConnection::sessionBus()));
        const int before = picker.Tree()->topLevelItem(0)->childCount();
        picker.ShowLockedSources({{"mockgrant", "mockgrant", quint64(m_bytes.size())}});
        // With no service, the locked sources are not added to the tree; the notice shows the
        // how-to text instead.
        QCOMPARE(picker.Tree()->topLevelItem(0)->childCount(), before);
        QCOMPARE(picker.Notice()->text(), Tr(kDiskAccessHowTo));
        QVERIFY(!picker.Notice()->text().contains('\n'));
    }
};

int main(int argc, char** argv)
{
    // Set before QApplication is built, since the platform plugin is chosen then; offscreen lets
    // the dialogs run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    UdisksTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "udisks_test.moc"

// The source picker: partitions and whole disks that open, under "本地磁盘", and image or mailbox files
// the user adds, under "镜像文件", each with its size. Returns the chosen source string. Disks and partitions
// this user may not open are listed too, marked, when the system's disk service can ask for permission:
// choosing one asks for it (app/udisks.h).
#pragma once

#include <QDialog>
#include <QStringList>

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace vellox::ui {

class CDiskAccess;

class CDataDlg : public QDialog {
    Q_OBJECT
public:
    explicit CDataDlg(QWidget* parent = nullptr);

    [[nodiscard]] QString Source() const { return m_source; }
    // Adds a file under "镜像文件" and selects it; false when it does not open or has no sector.
    bool AddImageFile(const QString& path);
    QTreeWidget* Tree() const { return m_tree; }
    QPushButton* OkButton() const { return m_ok; }
    QLabel* Notice() const { return m_notice; }
    // A disk or partition this user may not open: its source string, its device's kernel name and its size.
    struct LockedSource {
        QString source;
        QString kernelName;
        quint64 bytes = 0;
    };
    // Lists them, marked, when the disk service can ask for permission; otherwise says in one line how to get
    // access.
    void ShowLockedSources(const QList<LockedSource>& locked);
    // Replaces the disk service client (which the dialog then owns); for tests on a private bus.
    void SetDiskAccess(CDiskAccess* access);

public slots:
    void accept() override;

protected:
    virtual QString ChooseImageFile();
    virtual void Inform(const QString& text);
    void paintEvent(QPaintEvent* e) override;

private:
    void OnOpenImage();
    void OnSelectionChanged();
    QTreeWidgetItem* AddSource(QTreeWidgetItem* parent, const QString& source, const QString& caption);
    QTreeWidgetItem* AddLockedSource(const LockedSource& locked);
    void AskForAccess(QTreeWidgetItem* item);
    void OnAccessFinished(bool granted, const QString& reason);
    void SetAsking(bool asking);

    QString m_source;
    QStringList m_sources{QString()}; // entry 0 stands for "no source"
    QTreeWidget* m_tree = nullptr;
    QTreeWidgetItem* m_localRoot = nullptr;
    QTreeWidgetItem* m_imageRoot = nullptr;
    QPushButton* m_ok = nullptr;
    QLabel* m_notice = nullptr;
    CDiskAccess* m_access = nullptr;
    QTreeWidgetItem* m_asking = nullptr; // the locked item whose permission is being asked for
};

} // namespace vellox::ui

// Opening a disk or partition that this user may not open, through the system's disk service (UDisks2 on
// the system bus). The service asks the user through polkit, as the desktop's own disk tools do, and hands
// back a read-only descriptor; the program itself never runs with more rights than the user has.
//
// A descriptor that comes back is used only when it is read-only and has the size the picker showed
// (source/grantedfd.h); it is then granted for the source string, so the scan, the preview and the saves
// all read through it.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

class QDBusPendingCallWatcher;

namespace vellox::ui {

class CDiskAccess : public QObject {
    Q_OBJECT
public:
    // How long the service may take to answer, the polkit dialog included: the user may be slow to type.
    static constexpr int kDefaultTimeoutMs = 5 * 60 * 1000;

    explicit CDiskAccess(const QDBusConnection& bus = QDBusConnection::systemBus(), QObject* parent = nullptr);

    // True when the service runs or the bus can start it.
    [[nodiscard]] bool IsServiceAvailable() const;
    [[nodiscard]] bool IsBusy() const { return m_pending != nullptr; }
    void SetTimeout(int ms) { m_timeoutMs = ms; }

    // Asks for /dev/<kernelName> (`source` is its source string, "sdb1" or "HD0"; `expectedBytes` the size
    // shown). Answers once, through Finished, unless the object is destroyed first. False, without a
    // signal, while an earlier request is still pending.
    bool Request(const QString& source, const QString& kernelName, quint64 expectedBytes);

    // The service's object for a kernel block-device name: characters other than letters and digits are
    // written as "_" and two hex digits, as the service names its objects.
    static QString ObjectPathFor(const QString& kernelName);

signals:
    // `reason` is one line for the user when nothing was granted.
    void Finished(bool granted, const QString& reason);

private:
    void call(const QString& method);
    void onReply(QDBusPendingCallWatcher* watcher);
    void finish(bool granted, const QString& reason);

    QDBusConnection m_bus;
    int m_timeoutMs = kDefaultTimeoutMs;
    QDBusPendingCallWatcher* m_pending = nullptr;
    QString m_source;
    QString m_kernelName;
    quint64 m_expectedBytes = 0;
    QString m_method; // the call pending: the backup open first, then the plain read-only open
};

} // namespace vellox::ui

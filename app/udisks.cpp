#include "app/udisks.h"
#include "app/strings.h"
#include "source/disk.h"
#include "source/grantedfd.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace vellox::ui {

namespace {

const QString kService = QStringLiteral("org.freedesktop.UDisks2");
const QString kBlockInterface = QStringLiteral("org.freedesktop.UDisks2.Block");
const QString kObjectPrefix = QStringLiteral("/org/freedesktop/UDisks2/block_devices/");
// Opens the device read-only and exclusively, for imaging it; refused while it is mounted or in use.
const QString kOpenForBackup = QStringLiteral("OpenForBackup");
// Opens the device read-only without asking for it to be unused: the fallback for a mounted partition.
const QString kOpenDevice = QStringLiteral("OpenDevice");

enum class Answer { Refused, Dismissed, TimedOut, Vanished, NoService, Other };

Answer Classify(const QString& error)
{
    if (error == "org.freedesktop.UDisks2.Error.NotAuthorized" ||
        error == "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain" ||
        error == "org.freedesktop.DBus.Error.AccessDenied" || error == "org.freedesktop.DBus.Error.AuthFailed")
        return Answer::Refused;
    if (error == "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed" ||
        error == "org.freedesktop.UDisks2.Error.Cancelled")
        return Answer::Dismissed;
    if (error == "org.freedesktop.DBus.Error.NoReply" || error == "org.freedesktop.DBus.Error.Timeout" ||
        error == "org.freedesktop.DBus.Error.TimedOut")
        return Answer::TimedOut;
    // The device went away between listing and choosing: its object is gone, or has no block interface.
    if (error == "org.freedesktop.DBus.Error.UnknownObject" ||
        error == "org.freedesktop.DBus.Error.UnknownInterface" || error == "org.freedesktop.DBus.Error.UnknownMethod")
        return Answer::Vanished;
    if (error == "org.freedesktop.DBus.Error.ServiceUnknown" || error == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        error == "org.freedesktop.DBus.Error.Disconnected")
        return Answer::NoService;
    return Answer::Other;
}

QString FirstLine(const QString& text)
{
    const QString line = text.section(QLatin1Char('\n'), 0, 0).trimmed();
    return line.isEmpty() ? text.trimmed() : line;
}

} // namespace

CDiskAccess::CDiskAccess(const QDBusConnection& bus, QObject* parent) : QObject(parent), m_bus(bus) {}

bool CDiskAccess::IsServiceAvailable() const
{
    if (!m_bus.isConnected() || !m_bus.interface())
        return false;
    QDBusConnectionInterface* bus = m_bus.interface();
    if (bus->isServiceRegistered(kService).value())
        return true;
    const QDBusReply<QStringList> activatable = bus->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(kService);
}

QString CDiskAccess::ObjectPathFor(const QString& kernelName)
{
    QString path = kObjectPrefix;
    for (const char c : QFile::encodeName(kernelName)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (plain)
            path += QLatin1Char(c);
        else
            path += QStringLiteral("_%1").arg(static_cast<unsigned char>(c), 2, 16, QLatin1Char('0'));
    }
    return path;
}

bool CDiskAccess::Request(const QString& source, const QString& kernelName, quint64 expectedBytes)
{
    if (m_pending)
        return false;
    m_source = source;
    m_kernelName = kernelName;
    m_expectedBytes = expectedBytes;
    call(kOpenForBackup);
    return true;
}

void CDiskAccess::call(const QString& method)
{
    m_method = method;
    QDBusMessage message = QDBusMessage::createMethodCall(kService, ObjectPathFor(m_kernelName), kBlockInterface, method);
    if (method == kOpenDevice)
        message << QStringLiteral("r");
    message << QVariantMap();
    // Without this flag the service answers "not authorized" instead of letting polkit ask the user.
    message.setInteractiveAuthorizationAllowed(true);
    m_pending = new QDBusPendingCallWatcher(m_bus.asyncCall(message, m_timeoutMs), this);
    connect(m_pending, &QDBusPendingCallWatcher::finished, this, &CDiskAccess::onReply);
}

void CDiskAccess::onReply(QDBusPendingCallWatcher* watcher)
{
    watcher->deleteLater();
    m_pending = nullptr;
    const QString device = QStringLiteral("/dev/") + m_kernelName;
    QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
    if (reply.isError()) {
        const QDBusError error = reply.error();
        switch (Classify(error.name())) {
        case Answer::Refused:
            return finish(false, Tr(kDiskAccessRefused).arg(device));
        case Answer::Dismissed:
            return finish(false, Tr(kDiskAccessDismissed).arg(device));
        case Answer::TimedOut:
            return finish(false, Tr(kDiskAccessTimeout).arg(device));
        case Answer::NoService:
            return finish(false, Tr(kDiskAccessHowTo));
        case Answer::Vanished:
            if (m_method == kOpenForBackup)
                return finish(false, Tr(kDiskAccessVanished).arg(device));
            break; // a service too old for the plain open: say what it said
        case Answer::Other:
            // Most often the device is mounted or in use, which the exclusive open refuses; the plain
            // read-only open still reads it, and the scan never writes.
            if (m_method == kOpenForBackup)
                return call(kOpenDevice);
            break;
        }
        return finish(false, Tr(kDiskAccessFailed).arg(device, FirstLine(error.message())));
    }
    const QDBusUnixFileDescriptor handed = reply.value();
    // The reply keeps its own descriptor and closes it with the reply; the grant takes a duplicate.
    const int fd = handed.isValid() ? ::fcntl(handed.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    std::string why;
    const std::string path = CDisk::ResolvePath(QFile::encodeName(m_source).toStdString(), &why);
    if (path.empty()) {
        if (fd >= 0)
            ::close(fd);
        return finish(false, Tr(kDiskAccessFailed).arg(device, QString::fromStdString(why)));
    }
    switch (GrantDescriptor(path, fd, m_expectedBytes, why)) {
    case GrantResult::kGranted:
        return finish(true, QString());
    case GrantResult::kWritable:
        return finish(false, Tr(kDiskAccessWritable).arg(device));
    case GrantResult::kSizeDiffers:
        return finish(false, Tr(kDiskAccessSizeDiffers).arg(device));
    case GrantResult::kUnusable:
        break;
    }
    return finish(false, Tr(kDiskAccessFailed).arg(device, QString::fromStdString(why)));
}

void CDiskAccess::finish(bool granted, const QString& reason)
{
    emit Finished(granted, reason);
}

} // namespace vellox::ui

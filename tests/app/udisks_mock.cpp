// A stand-in for the system's disk service on a private session bus, for tests of the permission path.
//
// vellox_udisks_mock IMAGE serves one block object per behaviour under the service's own name. Each hands
// back a descriptor of IMAGE, or answers the way the real service does when polkit says no:
//   grant     read-only descriptor from the exclusive open (only when interactive authorization is allowed,
//             as the real service answers "not authorized" without it)
//   busy      the exclusive open fails as for a mounted device; the plain read-only open works
//   deny      NotAuthorized (the user failed to authenticate)
//   dismiss   NotAuthorizedDismissed (the user closed the polkit dialog)
//   writable  a descriptor open for reading and writing
//   hang      never answers (a polkit dialog left open)
// Every call is logged on standard output as "METHOD OBJECT ARGS", so a test can see what was asked.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QStringList>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

class MockBlock : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UDisks2.Block")
public:
    MockBlock(QString behaviour, QByteArray image, QObject* parent)
        : QObject(parent), m_behaviour(std::move(behaviour)), m_image(std::move(image))
    {
    }

public slots:
    QDBusUnixFileDescriptor OpenForBackup(const QVariantMap& options, const QDBusMessage& message)
    {
        log("OpenForBackup", message);
        if (m_behaviour == "busy")
            return fail(message, "org.freedesktop.UDisks2.Error.Failed",
                        "Error opening " + m_behaviour + ": Device or resource busy");
        return answer(message);
    }

    QDBusUnixFileDescriptor OpenDevice(const QString& mode, const QVariantMap& options, const QDBusMessage& message)
    {
        log("OpenDevice " + mode, message);
        if (mode != "r")
            return fail(message, "org.freedesktop.UDisks2.Error.Failed", "this mock opens read-only only");
        return answer(message);
    }

private:
    void log(const QString& what, const QDBusMessage& message)
    {
        std::printf("%s %s interactive=%d\n", qPrintable(what), qPrintable(message.path()),
                    message.isInteractiveAuthorizationAllowed() ? 1 : 0);
        std::fflush(stdout);
    }

    QDBusUnixFileDescriptor fail(const QDBusMessage& message, const QString& name, const QString& text)
    {
        message.setDelayedReply(true);
        QDBusConnection::sessionBus().send(message.createErrorReply(name, text));
        return {};
    }

    QDBusUnixFileDescriptor answer(const QDBusMessage& message)
    {
        if (m_behaviour == "hang") {
            message.setDelayedReply(true); // and never answer
            return {};
        }
        if (m_behaviour == "deny")
            return fail(message, "org.freedesktop.UDisks2.Error.NotAuthorized", "Not authorized to perform operation");
        if (m_behaviour == "dismiss")
            return fail(message, "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", "The authentication dialog was dismissed");
        if (!message.isInteractiveAuthorizationAllowed())
            return fail(message, "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain",
                        "Not authorized to perform operation (interaction was not allowed)");
        const int fd = ::open(m_image.constData(), (m_behaviour == "writable" ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0)
            return fail(message, "org.freedesktop.UDisks2.Error.Failed", "cannot open the test image");
        QDBusUnixFileDescriptor handed(fd); // takes a duplicate
        ::close(fd);
        return handed;
    }

    QString m_behaviour;
    QByteArray m_image;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: vellox_udisks_mock IMAGE\n");
        return 2;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "vellox_udisks_mock: no session bus\n");
        return 1;
    }
    for (const QString behaviour : {"grant", "busy", "deny", "dismiss", "writable", "hang"}) {
        auto* block = new MockBlock(behaviour, QByteArray(argv[1]), &app);
        if (!bus.registerObject("/org/freedesktop/UDisks2/block_devices/mock" + behaviour, block,
                                QDBusConnection::ExportAllSlots)) {
            std::fprintf(stderr, "vellox_udisks_mock: cannot register %s\n", qPrintable(behaviour));
            return 1;
        }
    }
    // The name last: whoever waits for it finds every object in place.
    if (!bus.registerService("org.freedesktop.UDisks2")) {
        std::fprintf(stderr, "vellox_udisks_mock: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "udisks_mock.moc"

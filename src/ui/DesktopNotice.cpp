#include "ui/DesktopNotice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>

namespace tollmarsh
{

namespace
{

QString Grouped(qint64 number)
{
    QString digits = QString::number(number < 0 ? -number : number);
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(' '));
    return number < 0 ? QLatin1Char('-') + digits : digits;
}

// Whether a session bus can be reached without starting one: asked with no address, the D-Bus
// library would launch a bus of its own for the display.
bool SessionBusExists()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

} // namespace

QString RunEndSummary(qint64 tested, qint64 good)
{
    return QStringLiteral("Tollmarsh: ") + Grouped(tested) + QStringLiteral(" tested, ") + Grouped(good) +
           QStringLiteral(" good");
}

bool SendDesktopNotice(const QString& summary, const QString& body)
{
    if (!SessionBusExists())
        return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage notify = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tollmarsh"));
    // Application, replaces no earlier notice, icon, summary, body, no actions, hints, the
    // server's own display time.
    notify << QStringLiteral("Tollmarsh") << 0u << QStringLiteral("tollmarsh") << summary << body << QStringList()
           << hints << -1;
    // No answer is awaited: an error answer (no such service) is simply dropped.
    notify.setAutoStartService(true);
    return bus.send(notify);
}

} // namespace tollmarsh

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>

class QSocketNotifier;
class QWidget;

namespace tollmarsh
{

/// Finds top-level windows of any program by their exact title and brings one to the front.
/// The system's own finder speaks to the X server; tests put a double of the display in its place.
class MTWindowFinder
{
public:
    virtual ~MTWindowFinder() = default;

    /// A handle of a top-level window titled exactly `title` (the topmost when there are
    /// several), 0 when there is none.
    virtual std::uint64_t FindWindow(const std::string& title) = 0;
    /// Un-minimises the window found by FindWindow, stacks it above the others and gives it the
    /// input focus, as far as the display allows. A window that is gone by now is ignored.
    virtual void BringToFront(std::uint64_t window) = 0;
};

/// The finder for the display the application runs on: the X server's when the platform is
/// xcb and the display can be reached, else one that finds nothing (offscreen, Wayland). The
/// application's own windows are never found. Call after QGuiApplication exists.
std::unique_ptr<MTWindowFinder> CreateSystemWindowFinder();

/// The instance marker's name for the user running the program: "Tollmarsh" and the user id.
QString DefaultInstanceMarker();

/// Lets one copy of the program run per user. The marker is a listening socket in the abstract
/// namespace: binding a taken name fails, and the name vanishes with the process that holds it,
/// also after a crash. The same socket carries a later copy's request to raise the window.
/// Main thread only, after QApplication exists.
class TSingleInstance : public QObject
{
    Q_OBJECT

public:
    /// The system's window finder (see CreateSystemWindowFinder) and DefaultInstanceMarker().
    explicit TSingleInstance(QObject* parent = nullptr);
    /// `finder` in place of the system's and `markerName` as the marker; a null finder means
    /// the system's.
    TSingleInstance(std::unique_ptr<MTWindowFinder> finder, QString markerName, QObject* parent = nullptr);
    ~TSingleInstance() override;

    /// Looks for a window titled "Tollmarsh", then for one titled "Wyndcrest" (both look-ups
    /// are always made), then creates the marker. True when this copy may run: the marker is
    /// held until this object is destroyed. False when another copy counts as present (either
    /// window found, or the marker taken or not creatable); the "Tollmarsh" window, else the
    /// "Wyndcrest" window, has then been brought to the front, and when no window was found
    /// the copy holding the marker has been asked to raise its own. A second call after
    /// success returns true again.
    bool Acquire();

    /// The window raised when a later copy asks; may be null. Not owned.
    void SetMainWindow(QWidget* window);

    /// The marker's name.
    const QString& MarkerName() const { return Marker; }

    /// The request a later copy sends to the one that holds the marker.
    static constexpr char kRaiseRequest[] = "raise";

Q_SIGNALS:
    /// A later copy of the same user asked this one to raise its window (emitted after the
    /// window, if any, was raised).
    void RaiseRequested();

private:
    class MTRequest;

    bool CreateMarker();
    void RemoveMarker();
    void AskRunningCopyToRaise() const;
    void AcceptConnections();
    void RaiseMainWindow();

    std::unique_ptr<MTWindowFinder> Finder;
    QString Marker;
    // The listening socket that is the marker, -1 while none is held.
    int ServerFd = -1;
    QSocketNotifier* ServerNotifier = nullptr;
    QPointer<QWidget> MainWindow;
    int OpenConnections = 0;
};

} // namespace tollmarsh

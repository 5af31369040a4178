#pragma once

#include <string>

#include <QList>
#include <QWidget>

#include "run/RunFrontEnd.h"
#include "ui/UiServices.h"

class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QStatusBar;
class QTabWidget;
class QTimer;

namespace tollmarsh
{

class MTProxyListPut;
class TCheckConfiguration;
class TConfigurationLoad;
class TLinkLabel;
class TNewsView;
class TUpDown;

/// The main window: the source list and destination, the options of a run, the About and News
/// pages, and the button that starts and stops a run. Its controls are made from tables, under
/// the names below as their object names. The first showing fetches the service configuration
/// behind the splash (FormShow). As the front end of the run controller it receives the
/// controller's end-of-run calls on the UI thread.
///
/// UI thread only. The window owns its controls; the services and the configuration are not
/// owned and must outlive it. Closing the window (or destroying it) during a run stops the run
/// and waits for the controller's clean-up while it keeps serving the controller's calls, so the
/// good proxies found so far reach the destination.
class TMainForm : public QWidget, public MTRunFrontEnd
{
    Q_OBJECT

public:
    /// `services` defaults to the real dialogs, `configuration` to gProxyListPut.
    explicit TMainForm(TUiServices* services = nullptr, MTProxyListPut* configuration = nullptr,
                       QWidget* parent = nullptr);
    ~TMainForm() override;

    // The window.
    QLabel* TopPanel = nullptr;
    QTabWidget* MainPageControl = nullptr;
    QWidget* MainSheet = nullptr;
    QWidget* OptionsSheet = nullptr;
    QWidget* AboutSheet = nullptr;
    QWidget* NewsSheet = nullptr;
    QPushButton* Start = nullptr;
    QStatusBar* StatusBar = nullptr;
    QTimer* MyTimer = nullptr;
    // Main page.
    QLabel* lbSourceFile = nullptr;
    QLineEdit* edFileSour = nullptr;
    QPushButton* bAddOneSourFile = nullptr;
    QListWidget* lbListSourFiles = nullptr;
    QPushButton* bAddSourFiles = nullptr;
    QPushButton* bRemoveSourFiles = nullptr;
    QPushButton* bClearSourFiles = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* edFileDest = nullptr;
    QPushButton* BrowseDest = nullptr;
    QLabel* Label12 = nullptr;
    QLabel* lbCheckedProxies = nullptr;
    QLabel* Label21 = nullptr;
    QLabel* lbNumOfGoodProxies = nullptr;
    // Options page.
    QFrame* SecondOptions = nullptr;
    QLineEdit* edTimeOut = nullptr;
    TUpDown* TimeOutUpDown = nullptr;
    QLabel* Label18 = nullptr;
    QLabel* Label19 = nullptr;
    QLineEdit* edNumThreads = nullptr;
    TUpDown* NumThreadsUpDown = nullptr;
    QGroupBox* rgProxyTypes = nullptr;
    QRadioButton* rbptHTTP = nullptr;
    QRadioButton* rbptSOCKS = nullptr;
    QRadioButton* rbptHTTPS = nullptr;
    QRadioButton* rbptemailhttps = nullptr;
    QRadioButton* rbptsocks4 = nullptr;
    QRadioButton* rbptemailsocks4 = nullptr;
    QRadioButton* rbptsocks5 = nullptr;
    QRadioButton* rbptemailsocks5 = nullptr;
    QCheckBox* cbSort_RemoveDupes = nullptr;
    // About page.
    QLabel* Image1 = nullptr;
    QLabel* Image2 = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label7 = nullptr;
    QLabel* Label8 = nullptr;
    QPlainTextEdit* mmInfo = nullptr;
    TLinkLabel* lbMainURL = nullptr;
    TLinkLabel* lbMirrorURL = nullptr;
    // News page.
    QLabel* Label1 = nullptr;
    TNewsView* NewsBrowser = nullptr;

    /// The file dialogs of "Add..." and "Browse...".
    TFileDialogSettings OpenFileDialog;
    TFileDialogSettings SaveFileDialog;

    /// The splash shown during the configuration download (not owned; none: no splash).
    TCheckConfiguration* CheckConfiguration = nullptr;
    /// The configuration's download when it was started before the window was shown, for this
    /// window's configuration (not owned). None: showing the window starts it.
    TConfigurationLoad* ConfigurationLoad = nullptr;

    /// 0 idle, 1 during a run.
    int Tag = 0;

    /// The horizontal extent of the source list last set by lbListSourFilesUpdate.
    int HorizontalExtent() const { return ListExtent; }
    /// Whether a close is waiting for the run controller to end.
    bool WaitingForRunEnd() const { return WaitingForRun; }

    // The run controller's calls (MTRunFrontEnd), on the UI thread.
    void ShowStatusChecking() override;
    void ShowError(const std::string& text) override;
    void ResetAfterRun() override;

public Q_SLOTS:
    void FormCreate();
    void FormShow();
    void SetSettings();
    void bAddOneSourFileClick();
    void bAddSourFilesClick();
    void bRemoveSourFilesClick();
    void bClearSourFilesClick();
    void lbListSourFilesUpdate();
    void BrowseDestClick();
    void lbMainURLClick();
    void lbMirrorURLClick();
    void StartClick();
    void DisableControls();
    void EnableControls();
    void MyTimerTimer();
    /// Stops a run in progress, deletes its temporary file and waits for its end (see the class).
    void FormClose();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateControls();
    void ConnectHandlers();
    void PressDefaultButton();
    void StartRun();
    void StopRun();
    void WaitForController();
    void ShowMessage(const QString& text);
    /// At the end of a run that the user is not looking at (the window not active), one desktop
    /// notification with the figures and `outcome`.
    void NoticeRunEnd(const QString& outcome);
    /// `message`, and below it what the latest request that failed at the proxy met there.
    static QString WithProxyFailure(const QString& message);
    bool ListHolds(const QString& name) const;
    void AppendSource(const QString& name);
    void FillAboutText();
    QList<QRadioButton*> ProxyTypeButtons() const;
    void UpdateRadioTabStop();

    TUiServices* Services;
    MTProxyListPut* Configuration;
    bool Shown = false;
    bool WaitingForRun = false;
    bool LoadingConfiguration = false;
    /// The run was asked to stop (Stop pressed).
    bool StopAsked = false;
    /// The end of the current run has been announced on the desktop, or needs no announcement.
    bool EndNoticed = true;
    int ListExtent = 5;
};

} // namespace tollmarsh

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QList>
#include <QStringList>
#include <QUrl>

#include "net/PutProxyList.h"
#include "support/FakeCheckingService.h"
#include "ui/UTollmarsh.h"
#include "ui/UiServices.h"

namespace tollmarsh::test
{

/// Services that record what the window asks and answer from queues, without a modal loop.
class RecordingServices : public TUiServices
{
public:
    void ShowMessage(QWidget* parent, const QString& text) override;
    QStringList RunOpenDialog(QWidget* parent, const TFileDialogSettings& settings) override;
    QString RunSaveDialog(QWidget* parent, const TFileDialogSettings& settings) override;
    bool OpenUrl(const QUrl& url) override;

    QStringList Messages;
    /// Called with each message as it is shown (the window waits meanwhile).
    std::function<void(const QString&)> OnMessage;
    /// Answers of the next file-open dialogs (an empty list: cancelled); none left: cancelled.
    QList<QStringList> OpenAnswers;
    QStringList SaveAnswers;
    QList<TFileDialogSettings> Dialogs;
    QList<QUrl> Urls;
};

/// A main window over a loopback mirror and checking service, with recording services. The
/// configuration object is the window's own, so every test starts without one.
class WindowFixture
{
public:
    /// `configuration`: the file the mirror serves (empty: the mirror answers 404).
    explicit WindowFixture(const std::string& configuration);
    /// The mirror serves the configuration that names every type's checking URL, plus `extra`.
    WindowFixture();
    ~WindowFixture();

    /// Creates the window and shows it (its first showing loads the configuration).
    TMainForm& Show();

    FakeCheckingService Service;
    MTProxyListPut Configuration;
    RecordingServices Services;
    std::unique_ptr<TMainForm> Form;
};

/// The child of `form` called `name`, of type T, or null.
template <class T> T* Control(QWidget& form, const char* name)
{
    return form.findChild<T*>(QString::fromLatin1(name));
}

} // namespace tollmarsh::test

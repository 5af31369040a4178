/*
 * Recording services log each message, dialog's settings and URL the window asks for, answering
 * dialogs from queued replies; the fixture points the window's only mirror at the fake service and
 * creates the window on Show.
 */
#include "WindowFixture.h"

namespace tollmarsh::test
{

void RecordingServices::ShowMessage(QWidget*, const QString& text)
{
    Messages << text;
    if (OnMessage)
        OnMessage(text);
}

QStringList RecordingServices::RunOpenDialog(QWidget*, const TFileDialogSettings& settings)
{
    Dialogs << settings;
    // An empty queue answers as a cancelled dialog.
    return OpenAnswers.isEmpty() ? QStringList() : OpenAnswers.takeFirst();
}

QString RecordingServices::RunSaveDialog(QWidget*, const TFileDialogSettings& settings)
{
    Dialogs << settings;
    return SaveAnswers.isEmpty() ? QString() : SaveAnswers.takeFirst();
}

bool RecordingServices::OpenUrl(const QUrl& url)
{
    Urls << url;
    return true;
}

WindowFixture::WindowFixture(const std::string& configuration)
{
    Service.SetConfiguration(configuration);
    Configuration.Mirrors = {Service.MirrorUrl()};
}

WindowFixture::WindowFixture() : WindowFixture(std::string())
{
    // The delegated constructor leaves an empty configuration, replaced here by the default one.
    Service.SetConfiguration(Service.DefaultConfiguration());
}

WindowFixture::~WindowFixture()
{
    // Destroys the window before the services and configuration it was given pointers to.
    Form.reset();
}

TMainForm& WindowFixture::Show()
{
    Form = std::make_unique<TMainForm>(&Services, &Configuration);
    Form->show();
    return *Form;
}

} // namespace tollmarsh::test

/*
 * Puts the window's requests on screen: plain-text message boxes, file dialogs set up from a
 * TFileDialogSettings, and opening web addresses. Both dialogs go through Configure, which turns
 * the settings' "name|patterns" filter into Qt name filters through NameFilters. The save dialog
 * shows itself again until a name passes the checks its settings ask for, or the user cancels.
 * DefaultUiServices hands out one shared instance.
 */
#include "ui/UiServices.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>

namespace tollmarsh
{

namespace
{

// CRLF is replaced before a lone CR, so "a\r\nb" becomes "a\nb" rather than "a\n\nb".
QString ShownText(QString text)
{
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

void Configure(QFileDialog& dialog, const TFileDialogSettings& settings)
{
    dialog.setObjectName(settings.Name);
    // The widget-based dialog behaves the same on every desktop, and under a bare X server.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setNameFilters(NameFilters(settings.Filter));
    if (!settings.DefaultExt.isEmpty())
        dialog.setDefaultSuffix(settings.DefaultExt);
}

} // namespace

QStringList NameFilters(const QString& filter)
{
    // Matches a parenthesized list at the end of a name, with the spaces around it, so that list
    // can be replaced by the real patterns.
    static const QRegularExpression trailingList(QStringLiteral("\\s*\\([^()]*\\)\\s*$"));
    QStringList result;
    const QStringList parts = filter.split(QLatin1Char('|'));
    // Parts are read in pairs, and a final name with no patterns is dropped. Example: "Text
    // (*.txt)|*.txt;*.*" splits into two parts and yields "Text (*.txt *)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
    {
        QStringList patterns;
        for (const QString& pattern : parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts))
            patterns << (pattern.trimmed() == QStringLiteral("*.*") ? QStringLiteral("*") : pattern.trimmed());
        QString name = parts[i];
        name.remove(trailingList);
        result << name + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return result;
}

TUiServices::~TUiServices() = default;

void TUiServices::ShowMessage(QWidget* parent, const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Tollmarsh"), ShownText(text), QMessageBox::Ok, parent);
    // Plain text, so markup in a file name or an error is shown as typed.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QStringList TUiServices::RunOpenDialog(QWidget* parent, const TFileDialogSettings& settings)
{
    QFileDialog dialog(parent);
    Configure(dialog, settings);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(settings.MultiSelect ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}

QString TUiServices::RunSaveDialog(QWidget* parent, const TFileDialogSettings& settings)
{
    QFileDialog dialog(parent);
    Configure(dialog, settings);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !settings.OverwritePrompt);
    // Each rejected name shows the dialog again; only a cancel or an accepted name leaves the
    // loop.
    for (;;)
    {
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return {};
        const QString name = dialog.selectedFiles().front();
        const QFileInfo info(name);
        if (settings.PathMustExist && !info.absoluteDir().exists())
        {
            ShowMessage(parent, info.absolutePath() + QStringLiteral("\nThe folder does not exist."));
            continue;
        }
        if (settings.NoReadOnlyReturn && info.exists() && !info.isWritable())
        {
            ShowMessage(parent, name + QStringLiteral("\nThe file is read-only. Choose another name."));
            continue;
        }
        if (settings.CreatePrompt && !info.exists())
        {
            const auto answer = QMessageBox::question(parent, dialog.windowTitle(),
                                                      name + QStringLiteral("\nThe file does not exist. Create it?"));
            // Answering No reopens the dialog instead of cancelling the save.
            if (answer != QMessageBox::Yes)
                continue;
        }
        return name;
    }
}

bool TUiServices::OpenUrl(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    // Any other scheme, such as file, returns false without reaching the desktop.
    if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https") && scheme != QStringLiteral("mailto"))
        return false;
    return QDesktopServices::openUrl(url);
}

TUiServices& DefaultUiServices()
{
    // A function-local static is created on the first call and shared by every later caller.
    static TUiServices services;
    return services;
}

} // namespace tollmarsh

#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

class QWidget;

namespace tollmarsh
{

/// What a file dialog of the window is asked to be: its filter in the form "name|patterns|name|
/// patterns…" (patterns separated by ";"), and its options.
struct TFileDialogSettings
{
    QString Name;
    QString Filter;
    QString DefaultExt;
    bool MultiSelect = false;
    bool FileMustExist = false;
    bool PathMustExist = false;
    bool NoTestFileCreate = false;
    bool ReadOnlyTicked = false;
    bool OverwritePrompt = false;
    bool CreatePrompt = false;
    bool NoReadOnlyReturn = false;
};

/// The filter of TFileDialogSettings as Qt name filters: "name (p1 p2)", with "*.*" read as
/// "every file" ("*"). A name that already ends in a list in parentheses gets it replaced by
/// the real patterns.
QStringList NameFilters(const QString& filter);

/// The windows' way to the user and the desktop: message boxes, file dialogs, opening web
/// addresses. The window calls it on the UI thread; tests replace it with a subclass that
/// records the texts and gives answers without a modal loop.
class TUiServices
{
public:
    virtual ~TUiServices();

    /// A message box titled "Tollmarsh" with an OK button; returns when it is closed. The
    /// text's CR line breaks are shown as line breaks.
    virtual void ShowMessage(QWidget* parent, const QString& text);
    /// The file-open dialog: the chosen files in the dialog's order, empty when cancelled.
    virtual QStringList RunOpenDialog(QWidget* parent, const TFileDialogSettings& settings);
    /// The file-save dialog: the chosen name, empty when cancelled.
    virtual QString RunSaveDialog(QWidget* parent, const TFileDialogSettings& settings);
    /// Opens `url` in the user's default web browser (http, https and mailto only; anything else
    /// is ignored). False when nothing could open it.
    virtual bool OpenUrl(const QUrl& url);
};

/// The services the windows use unless given others: the real dialogs and desktop.
TUiServices& DefaultUiServices();

} // namespace tollmarsh

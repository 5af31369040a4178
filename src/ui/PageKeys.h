#pragma once

class QTabWidget;
class QWidget;

namespace tollmarsh
{

/// Gives `pages` the usual keys for turning pages, from any control of `window`, since its tabs
/// take no focus: Ctrl+Tab and Ctrl+PgDn show the next page, Ctrl+Shift+Tab and Ctrl+PgUp the one
/// before (round the end). The focus goes to the first control of the page shown, or stays where
/// it is when that control is still shown. The shortcuts belong to `window`. UI thread.
void InstallPageKeys(QTabWidget* pages, QWidget* window);

} // namespace tollmarsh

#pragma once

class QLabel;

namespace tollmarsh
{

/// What screen readers meet in the windows beyond Qt's own accessibility interfaces:
/// - a value label tied to its caption (TieValueToCaption) is read with it, "Good proxies: 4",
///   and stays so when its text changes; the caption is its "labelled by" relation;
/// - a web address (TLinkLabel) is a link with a press action that opens it;
/// - a panel or page exposes only the children that can be seen: hidden ones, and ones lying
///   wholly under a sibling drawn over them, are not in the tree.
/// Install once, after QApplication exists and before the windows are made (repeated calls do
/// nothing). UI thread.
void InstallWindowAccessibility();

/// Makes `value` read as `caption`'s text followed by its own ("Build: 06 July 2004").
void TieValueToCaption(QLabel* value, QLabel* caption);

} // namespace tollmarsh

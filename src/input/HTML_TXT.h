#pragma once

#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

/// Source conversion: turns the user's text and HTML source files into one candidate file
/// whose lines end with a single CR (13) and which holds no LF (10) and no byte 26. Plain text
/// keeps its line breaks; HTML loses its tags, and table cells, rows and breaks become tabs and
/// line ends. Each source is read in blocks and converted in one pass with fixed memory.
namespace tollmarsh
{

/// How a source file is read.
enum ConvertMode : int
{
    cmPlainText = 0,   ///< plain text
    cmHtml = 1,        ///< HTML
    cmByExtension = 2, ///< HTML when the file's extension is in kHtmlExtensions, else plain text
};

/// The upper-cased extensions (dot included) of the files that cmByExtension reads as HTML.
inline constexpr std::array<std::string_view, 13> kHtmlExtensions = {
    ".HTM", ".HTML", ".XML",  ".HTT",   ".EML",   ".MHT", ".PHP",
    ".PL",  ".HTA",  ".PHP3", ".PHTML", ".SHTML", ".ASP",
};

/// True when the extension of `fileName` (from its last "." to the end, provided no path
/// separator or colon follows that dot), upper-cased, is one of kHtmlExtensions.
/// Example: IsHtmlFileName("list.Htm") is true, IsHtmlFileName("page.aspx") is false.
bool IsHtmlFileName(std::string_view fileName);

/// Converts every source of `sourceFiles`, in list order, with ConvertSourceFile and the same
/// other arguments. Handles no failure itself: the first failing source ends the loop, its
/// ENotValid reaches the caller (the temporary file is then already deleted) and later sources
/// are not read. Called by the run controller in its own thread; touches only its own files.
/// `abort` as for ConvertSourceFile.
void ConvertSourceFiles(const std::vector<std::string>& sourceFiles, const std::string& tempFileName,
                        ConvertMode mode, std::string& resultName, const std::atomic<bool>* abort = nullptr);

/// Appends the converted text of `sourceFile` to `tempFileName`, followed by one CR when the
/// source produced any byte, and sets `resultName` to `tempFileName`. The temporary file is
/// opened for reading and writing when it exists (an existing file, such as an empty one that
/// the caller reserved, is extended, never truncated) and created otherwise; a symbolic link
/// in its place is refused. On failure the temporary file is deleted (with everything earlier
/// sources wrote into it), `resultName` is left unchanged and ENotValid is raised with the
/// message the user is to see, for example "<source> : Can't open source file!" or
/// "Can't write temporary file!". Any thread; not for concurrent use on one temporary file.
///
/// A source that keeps its reader waiting (a named pipe without a writer, or whose writer sends
/// nothing) is waited for as long as it takes, in steps of at most 100 ms; when `*abort` (if
/// given) becomes true meanwhile, the conversion ends as a failure with an empty message (a stop,
/// nothing to tell), the temporary file deleted.
void ConvertSourceFile(const std::string& sourceFile, const std::string& tempFileName, ConvertMode mode,
                       std::string& resultName, const std::atomic<bool>* abort = nullptr);

/// The text an HTML tag stands for, the name compared without regard to letter case: a tab
/// for "TD" and "TH", a CR for "TR", "BR", "P", "HR", "LI" and "OL", else the empty string
/// (closing tags such as "/td" included). Pure; any thread.
std::string TagToText(std::string_view name);

/// The replacement text of an HTML entity name (without "&" and ";"), compared without regard
/// to letter case: one of 47 named or numeric entities (a Latin-1 byte, "&", "<", ">", a
/// double quote, "(r)", "TM", "--", "-", "~" or a space), else the empty string. Pure; any thread.
/// Example: EntityToText("Eacute") == "\xE9", EntityToText("copy") == "".
std::string EntityToText(std::string_view name);

} // namespace tollmarsh

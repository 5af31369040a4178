#pragma once

#include <string>
#include <string_view>

#include "platform/Secret.h"

/// The ~/.netrc file, as the command-line FTP and HTTP tools read it. Any thread.
namespace tollmarsh
{

/// Finds the login and password for `host` in the text of a netrc file: the first "machine"
/// entry whose name equals the host (letter case ignored), else the "default" entry. Tokens are
/// separated by blanks and line breaks; a token in double quotes may hold blanks and \" \\.
/// "macdef" bodies (up to an empty line) are skipped. True when an entry with a login was found.
/// Linear in the text.
bool NetrcCredentials(std::string_view text, std::string_view host, std::string& user, MTSecret& password);

/// Why ReadNetrc found nothing.
enum class MTNetrcState
{
    Found,
    /// No file, or no entry for the host.
    NotFound,
    /// The file may be read by its group or others (or is not the user's): it is not used, as
    /// the FTP client refuses it.
    Unsafe,
};

/// Reads `path` (empty: $HOME/.netrc) and looks `host` up in it. Files over 1 MB and anything
/// but a regular file are not read.
MTNetrcState ReadNetrc(const std::string& path, std::string_view host, std::string& user, MTSecret& password);

} // namespace tollmarsh

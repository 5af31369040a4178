#pragma once

#include <filesystem>
#include <string>

#include "support/TempDir.h"

namespace tollmarsh::test
{

/// A throw-away certificate authority made with openssl in a private folder (readable by a
/// proxy's user), and certificates it signs. Throws std::runtime_error when openssl fails.
class TestCertificates
{
public:
    TestCertificates();

    /// The authority's certificate (PEM), to trust it.
    std::filesystem::path Authority() const { return Folder.File("ca.crt"); }
    /// The authority's certificate and key in one PEM file, for a proxy that signs with it.
    std::filesystem::path AuthorityWithKey() const { return Folder.File("ca.pem"); }
    /// A certificate for the host name `host`, signed by the authority, with its key: one PEM
    /// file with both, and the two apart in `<host>.crt` and `<host>.key`.
    std::filesystem::path Issue(const std::string& host) const;
    /// The separate certificate and key files of a certificate made by Issue.
    std::filesystem::path CertificateOf(const std::string& host) const { return Folder.File(host + ".crt"); }
    std::filesystem::path KeyOf(const std::string& host) const { return Folder.File(host + ".key"); }

private:
    TempDir Folder;
};

} // namespace tollmarsh::test

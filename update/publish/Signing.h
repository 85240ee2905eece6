#pragma once

#include <filesystem>
#include <string>

namespace publish {

// One run of minisign: `file` signed into `signatureFile` with the trusted comment `comment`.
// minisign asks for the key's password on the terminal. Throws Failure.
void sign(const std::filesystem::path& secretKey, const std::filesystem::path& file, const std::string& comment,
    const std::filesystem::path& signatureFile);
// The key id of a signature as minisign prints it in the public key's comment.
std::string keyIdText(const std::string& signatureText);

} // namespace publish

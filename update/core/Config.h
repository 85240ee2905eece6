#pragma once

#include "IniFile.h"

#include <string>
#include <string_view>
#include <vector>

namespace upd {

// One line of section "update": a server's name and its base address.
struct ServerLine
{
    std::string name;
    std::string address;
};

// The updater's configuration, "zerv.ini" in the program folder. Every text is GBK bytes: a file
// that begins with a UTF-8 byte-order mark is converted on reading (characters without a GBK form
// become "?"); any other file is taken as GBK.
class Config
{
public:
    // A missing file reads as empty; one that exists but cannot be read throws std::runtime_error.
    static Config load(const std::string& appPath);
    static Config parse(std::string_view bytes);

    std::string subSys; // [zerv] SubSys
    std::string exe; // [zerv] exe: the program started after an update
    std::string publisherKey; // [zerv] PublisherKey: the minisign public key, base64
    std::vector<ServerLine> servers; // [update], in file order
    bool fromUtf8 = false; // the file had a UTF-8 byte-order mark

    // The address of the server `name` (letter case aside), or "http://" when it has none.
    std::string addressOf(std::string_view name) const;

private:
    IniFile m_ini;
};

} // namespace upd

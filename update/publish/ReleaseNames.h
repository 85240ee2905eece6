#pragma once

#include <filesystem>
#include <string>

// How the files of a release folder are named in the list and on the server.
namespace publish {

// What the updater sends unencoded and no web server takes as part of a file name.
bool unservable(char ch);
// Name of `rel` (below the release folder) as the list carries it, "\" between folders; throws
// Failure saying why it has none.
std::string listedName(const std::filesystem::path& rel);
bool isUtf8(const std::string& s);
// A path with a part in GBK: one of the copies the tool serves files under.
bool inGbkMirror(const std::filesystem::path& rel);
// A GBK path as a reader sees it.
std::string decoded(const std::filesystem::path& gbkRel);
// The path as printf's format writes it, bytes past ASCII as "\xNN": what a shell command can name.
std::string printfForm(const std::filesystem::path& path);
// `rel` with each part in its GBK form (each must have one): what the updater asks the server for.
std::filesystem::path gbkPath(const std::filesystem::path& rel);

} // namespace publish

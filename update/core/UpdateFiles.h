#pragma once

#include <string_view>

// Names of the files that steer the updater, relative to its program folder.
namespace upd::files {
inline constexpr std::string_view kConfig = "zerv.ini";
inline constexpr std::string_view kConfigSection = "zerv";
inline constexpr std::string_view kServersSection = "update";
inline constexpr std::string_view kSubSysKey = "SubSys";
inline constexpr std::string_view kExeKey = "exe";
inline constexpr std::string_view kPublisherKeyKey = "PublisherKey";
inline constexpr std::string_view kUpdateFolder = "update/";
inline constexpr std::string_view kVersionRecord = "update/update.ini";
inline constexpr std::string_view kListCopy = "update/temp_update.ini";
// Where the runs enter the folders they make temporary files in (ProgramTree).
inline constexpr std::string_view kTempJournal = "update/temp_files.lst";
inline constexpr std::string_view kMainProgramSection = "melvora.exe";
inline constexpr std::string_view kDateTimeKey = "datetime";
} // namespace upd::files

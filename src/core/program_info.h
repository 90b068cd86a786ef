// The process-wide values the runtime's start sets: the program type, the program's folders
// and its description and version texts. The debug log reads them; SysUtilsInit
// (core/runtime.h) sets them.
//
// Linux homes of the Windows folders: the program folder is the folder of /proc/self/exe;
// ProgramDataDir is the same folder; ProgramUserAppDataDir (APPDATA) is $XDG_CONFIG_HOME or
// $HOME/.config. The executable carries no version resource, so a program hands its
// description and version to SetProgramVersionInfo before SysUtilsInit.
#pragma once

#include <cstdint>
#include <string>

namespace vq {

using TVqProgramType = uint8_t;
inline constexpr TVqProgramType ptServer = 0;
inline constexpr TVqProgramType ptClient = 1;
inline constexpr TVqProgramType ptMobileGateway = 3;
inline constexpr TVqProgramType ptDownloadGateway = 4;

// The program's version information (description, version text such as "1.4.2.17"). Call
// before SysUtilsInit; without it SysUtilsInit falls back to a description by program type and
// an empty version.
void SetProgramVersionInfo(std::string file_description, std::string file_version);

// Sets the program type, the user folder, the version texts and the language ID (SysUtilsInit's
// part of the start).
void InitProgramInfo(TVqProgramType program_type);

TVqProgramType ProgramType();
// The executable's folder, with a trailing '/'.
std::string ProgramDir();
// The folder for the program's own files (logs, dumps, local storage); trailing '/'. The
// executable's folder unless SetProgramDataDir named another; created on first use.
std::string ProgramDataDir();
// Points the program data folder at a writable one (a service's state folder, where the
// program's own folder is read-only); a trailing '/' is added. Call before anything uses it.
void SetProgramDataDir(std::string folder);
// The per-user application-data folder followed by the application's sub-folder (none for
// the service); trailing '/'. Empty before SysUtilsInit.
std::string ProgramUserAppDataDir();
std::string FileDescription();
std::string FileVersion();
// The program's language ID; 0 when it has none (the Linux build has no version resource).
uint16_t GetLangID();

// Tests: as SetProgramDataDir.
void SetProgramDataDirForTest(std::string folder);

}  // namespace vq

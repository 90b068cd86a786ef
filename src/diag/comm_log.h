// The communication-data log: when switched on in the debug options, each request, response
// and read of the communication layer is written as one VqData file (".vqd") named after the
// command, the direction and the local time, in a folder per peer, with a cap on the files
// kept per run. Folder and command come from peers, so they are reduced to one safe path
// component; secrets (items named like passwords, tokens and keys) are written redacted.
// Saved files are never opened with a desktop program: the service has no desktop.
//
// Nothing here raises to its caller; errors go to the debug log.
#pragma once

#include <string>
#include <vector>

#include "data/vq_data_fwd.h"

namespace vq {

enum TVqCommunicationDataKind : int { cdkRequest = 0, cdkResponse = 1, cdkRead = 2 };

// Writes one file when the options ask for it (any thread). AFolder and ACommand are UTF-8.
void LogCommunicationData(int AKind, const std::string& AFolder, const std::string& ACommand, const IVqDataPtr& AData);


// Deletes the files written in this run (the shut-down step; also registered with
// SysUtilsDone by InstallCommunicationLogShutdown).
void DeleteCommunicationLogFiles();
void InstallCommunicationLogShutdown();

// The names written in this run, oldest first (tests and diagnostics).
std::vector<std::string> CommunicationLogFiles();

// One safe path component for text from a peer: no separators, no control characters, never
// "." or "..", at most 120 bytes.
std::string SanitizeLogNameComponent(const std::string& AText);
// A deep copy of AData with every item whose name holds "password", "passwd", "token", "key"
// or "secret" (any case), and every panel user's document ("UserData", or "User" or "Users"
// holding a JSON text: they carry PINs), replaced by the text "<redacted>".
IVqDataPtr RedactSecrets(const IVqDataPtr& AData);

}  // namespace vq

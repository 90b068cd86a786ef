// The encrypted document container ("EVqD", version 1): one document's stream form encrypted
// with a fresh 256-bit session key under SOBER-128, hidden between 4160 bytes of random
// padding, authenticated with HMAC-SHA-1 under the session key, the session key wrapped with
// an RSA public key. Anyone holding the public key can write one; only the private key reads.
//
// Layout (little-endian): "EVqD" | version 1 (i32) | K (i32) | wrapped key (K) |
// encrypted [ P (u16) | prefix (P) | L (i32) | document (L) | S (u16) | suffix (S) ] |
// 20 (i32) | HMAC (20), with P + S = 4160.
//
// Every call works on its own objects on the caller's thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "data/crypto/vq_keys.h"
#include "data/vq_data_fwd.h"

namespace vq {

class TStream;

// The text of every rejected container.
inline constexpr const char* kErrorLoadingEncryptedFile = "Error loading encrypted file.";

// ---- Over plain bytes (no document involved) ------------------------------------------------

// Seals a payload. Crypto errors (a public key that does not import) propagate.
std::vector<uint8_t> EncryptContainer(std::span<const uint8_t> APayload, const std::vector<uint8_t>& APublicKey);

// Opens the container at the start of ABytes and returns its authenticated payload; AConsumed
// receives the container's length. Nothing is trusted before the MAC checks out; any failure
// raises EVqDataException "Error loading encrypted file.".
std::vector<uint8_t> DecryptContainer(std::span<const uint8_t> ABytes, const std::vector<uint8_t>& APrivateKey,
                                      size_t* AConsumed = nullptr);

// ---- Documents ----------------------------------------------------------------------------

std::vector<uint8_t> SaveToEncryptedBytes(const IVqData& AData, const TVqCrypKey& ARSAKey);
// Writes the container at the stream's position.
void SaveToEncryptedStream(const IVqData& AData, TStream& AStream, const TVqCrypKey& ARSAKey);
// Builds the container in memory and writes it to a newly created file.
void SaveToEncryptedFile(const IVqData& AData, const std::string& AFileName, const TVqCrypKey& ARSAKey);

// A rejected container leaves the document as it was; a payload that fails to parse leaves it
// empty. Both raise EVqDataException "Error loading encrypted file.".
void LoadFromEncryptedBytes(IVqData& AData, std::span<const uint8_t> ABytes, const TVqCrypKey& ARSAKey);
// Reads one container from the stream's position and leaves the stream just after it.
void LoadFromEncryptedStream(IVqData& AData, TStream& AStream, const TVqCrypKey& ARSAKey);
// A file that cannot be opened or read raises the file error (EFOpenError / EReadError), not
// the container message.
void LoadFromEncryptedFile(IVqData& AData, const std::string& AFileName, const TVqCrypKey& ARSAKey);

// A new document from the default pool loaded from the file.
IVqDataPtr CreateVqDataFromEncryptedFile(const std::string& AFileName, const TVqCrypKey& ARSAKey);

// For tools (vqdump): loads a ".vqe" file with the private key in APrivateKeyFile (the
// keys folder's "document-rsa2048.key" for the system's own files).
IVqDataPtr LoadEncryptedFileWithKeyFile(const std::string& AFileName, const std::string& APrivateKeyFile);

}  // namespace vq

// The password challenge of one link: 20 random bytes the server sends in the handshake.
// Password texts and tokens that later travel on the link are sealed with it (AES-256-OFB
// with the challenge as the secret), so they never cross the wire in the clear even on a
// plain link. Value type; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

struct TVqPasswordChallenge {
  static constexpr size_t kSize = 20;

  std::vector<uint8_t> FData;

  // A fresh challenge from the cryptographic random source.
  static TVqPasswordChallenge Generate();
  // A challenge holding received bytes as they are.
  static TVqPasswordChallenge Create(std::vector<uint8_t> data) { return TVqPasswordChallenge{std::move(data)}; }
  const std::vector<uint8_t>& Data() const { return FData; }

  // UTF-8 text sealed: 8 salt bytes + cipher text; an empty text gives an empty array.
  std::vector<uint8_t> Encrypt(std::string_view text) const;
  // The sealed bytes opened as UTF-8 text; an empty array gives an empty text. Bytes shorter
  // than the salt raise ECryptException (no sealed form). A wrong challenge gives wrong text.
  std::string Decrypt(const std::vector<uint8_t>& data) const;
};

}  // namespace vq

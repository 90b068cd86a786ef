// Pieces of the command line that both tools share: an option's value, a bounded number, and
// the TLS options (--tls, --ca, --cert, --key), so both read and refuse them the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sitesim/tls_files.h"

namespace vq::tools {

// The value after the option at args[i]; moves i onto it. Raises std::invalid_argument
// "<option> needs a value" when the option is last.
const std::string& OptionValue(const std::vector<std::string>& args, size_t& i);

// `text` as a whole decimal number in [low, high]. Raises std::invalid_argument
// "<option> needs a number from <low> to <high>" otherwise.
int32_t ParseIntOption(const std::string& option, const std::string& text, int32_t low, int32_t high);

// Reads the TLS option at args[i] into `level` or `files` and moves i past its value. False
// (nothing read) when args[i] is another option. Raises std::invalid_argument for a missing
// value or an unknown level.
bool ParseTlsOption(const std::vector<std::string>& args, size_t& i, TVqCommunicationSSLSupport& level,
                    TlsFiles& files);

}  // namespace vq::tools

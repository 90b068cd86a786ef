/*
 * The option readers share one cursor: the index enters on the option's name and leaves on its
 * value, so a caller's loop needs one more increment to reach the next option. Bad input leaves as
 * std::invalid_argument.
 */
#include "sitesim/command_line.h"

#include <charconv>
#include <optional>
#include <stdexcept>

namespace vq::tools {

const std::string& OptionValue(const std::vector<std::string>& args, size_t& i) {
  if (i + 1 >= args.size()) throw std::invalid_argument(args[i] + " needs a value");
  return args[++i];
}

int32_t ParseIntOption(const std::string& option, const std::string& text, int32_t low, int32_t high) {
  int32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use, so the end check is what refuses "12x";
  // the error code covers empty text and numbers beyond int32_t.
  if (ec != std::errc() || end != text.data() + text.size() || n < low || n > high) {
    throw std::invalid_argument(option + " needs a number from " + std::to_string(low) + " to " +
                                std::to_string(high));
  }
  return n;
}

bool ParseTlsOption(const std::vector<std::string>& args, size_t& i, TVqCommunicationSSLSupport& level,
                    TlsFiles& files) {
  const std::string& option = args[i];
  if (option == "--tls") {
    std::optional<TVqCommunicationSSLSupport> parsed = ParseTlsLevel(OptionValue(args, i));
    if (!parsed) throw std::invalid_argument("--tls needs off, avoid, prefer or require");
    level = *parsed;
  } else if (option == "--ca") {
    files.ca = OptionValue(args, i);
  } else if (option == "--cert") {
    files.cert = OptionValue(args, i);
  } else if (option == "--key") {
    files.key = OptionValue(args, i);
  } else {
    return false;
  }
  return true;
}

}  // namespace vq::tools

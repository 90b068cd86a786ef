// What an operator must learn at start without opening the log: a setting the gateway could
// not use, or a part of it (push notifications) that is off. Each line goes to the log and to
// standard error, which systemd's journal or the terminal that started the gateway shows.
#pragma once

#include <string_view>

namespace vq {

// Logs the line and writes it to standard error as "gateway: <line>". Any thread.
void TellOperator(std::string_view line) noexcept;

}  // namespace vq

/*
 * Turns the argument list into a GatewayCommandLine and supplies the help text. Parsing touches no
 * files or environment: it leaves unset fields empty, and main fills in the defaults afterwards. A
 * bad argument surfaces as an exception, which main prints with the usage text before returning 2.
 */
#include "gateway_command_line.h"

#include <stdexcept>

namespace vq::apps {

GatewayCommandLine ParseGatewayCommandLine(const std::vector<std::string>& args) {
  GatewayCommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the next element by advancing the loop's own index, so the loop never sees it as an
    // option: in {"--log", "x"}, i goes from 0 to 1. The element is taken as it stands, even if it
    // starts with dashes. A repeated option overwrites the earlier value.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
      return args[++i];
    };
    if (a == "--config") {
      cl.config_file = value();
    } else if (a == "--log") {
      cl.log_file = value();
    } else if (a == "--port-file") {
      cl.port_file = value();
    } else if (a == "--state") {
      cl.state_dir = value();
    } else if (a == "--foreground") {
      // The only mode: systemd or the terminal keeps the process.
    } else if (a == "--verbose" || a == "-v") {
      cl.verbose = true;
    } else if (a == "--help" || a == "-h") {
      // Parsing goes on after this, so a bad argument later in the list still throws.
      cl.help = true;
    } else {
      throw std::invalid_argument("unknown argument " + a);
    }
  }
  return cl;
}

std::string GatewayUsage() {
  return "usage: gateway [--config FILE] [--log FILE] [--port-file FILE] [--state DIR] [--foreground] [--verbose]\n"
         "  --config FILE     the gateway's INI (default: CorvaneGateway.ini next to the program)\n"
         "  --log FILE        the debug log (default: the program's path with .log)\n"
         "  --port-file FILE  write the listening port there once started\n"
         "  --state DIR       where the local storage and the gateway's own TLS material are kept\n"
         "                    (default: $STATE_DIRECTORY, else the program's folder)\n"
         "  --foreground      run in the foreground (the only mode)\n"
         "  --verbose         log lines also to stderr\n"
         "  -h, --help        this text\n"
         "Environment:\n"
         "  STATE_DIRECTORY         the state folder when --state is not given (systemd sets it)\n"
         "  CREDENTIALS_DIRECTORY   the folder that relative [Push] and [TLS] file names of the\n"
         "                          INI are taken from (systemd's credentials)\n"
         "  VQ_KEYS_DIR             the keys folder (the document key pair, builtin-gateway-user)\n"
         "                          in place of the default one\n"
         "SIGTERM or SIGINT stops the gateway. docs/operating.md has every INI setting.\n";
}

}  // namespace vq::apps

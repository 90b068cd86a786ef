/*
 * Holds the simulator's help text and turns its command line into a SiteCommandLine.
 * ParseSiteCommandLine walks the words once, stores values and flags, and throws
 * std::invalid_argument for a word it does not know. It only records what was asked: showing the
 * help, hashing a password or merging with the configuration file is left to the caller. The help
 * text and the parser are separate lists, so a new option has to be added to both.
 */
#include "sitesim/site_options.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "sitesim/command_line.h"

namespace vq::tools {

// One literal joined from many pieces, so each line needs its own \n or it runs into the next.
// Ranges such as 1 to 64 servers are written out by hand and must follow the limits in
// ParseSiteCommandLine; the configuration's servers key repeats that same limit.
std::string SiteUsage() {
  return "usage: sitesim [options]\n"
         "A simulated site server for tests and demos: it speaks the system's protocol like a\n"
         "site server, checks logins against the users of its configuration and answers\n"
         "requests from fixture documents (vqdump text).\n"
         "\n"
         "  --config FILE      site configuration (INI): [site] IDs, name, host, fixtures;\n"
         "                     [users] name = sha256:... or plain:password; [user_ids]\n"
         "  --fixtures DIR     folder of answers: <Command>.txt, <Component>.<Procedure>.txt,\n"
         "                     <key>.error.txt (overrides the configuration's folder); its\n"
         "                     subfolder server<index> holds answers of one server alone\n"
         "  --port N           TCP port of the first server (default 53540, the others follow;\n"
         "                     0 picks free ports)\n"
         "  --bind ADDRESS     listen on this IPv4 address only, e.g. 127.0.0.1 (default:\n"
         "                     every address)\n"
         "  --port-file FILE   write the ports to FILE once listening, one line per server\n"
         "  --servers N        the site has N servers (1 to 64), each on its own port\n"
         "  --control          allow \"SiteSimControl\" requests {Action: StopServer,\n"
         "                     StartServer or RestartServer, Server: index} for one server,\n"
         "                     or {Action: RenameSite, Name: text} for the whole site,\n"
         "                     and {Action: SendEvent, Server, Count, Event} that sends events\n"
         "                     to the streams subscribed by StartEventMonitoringTCP;\n"
         "                     {Action: CutCamera, Camera, Cut}, {Action: StopCamera,\n"
         "                     Camera, User} (with User: for that login name alone, whose\n"
         "                     later starts of the camera are refused) and {Action:\n"
         "                     MoveCamera, Camera, Server} for the configured cameras\n"
         "                     ([camera.<name>] sections)\n"
         "  --request-log FILE record every request received (server, user, command, document)\n"
         "  --clip-folder DIR  where the cameras' clips are made and kept (default\n"
         "                     $XDG_CACHE_HOME or ~/.cache, then corvane-gateway/clips)\n"
         "  --tls LEVEL        off, avoid, prefer or require (default avoid)\n"
         "  --ca FILE          CA certificate that signs clients' certificates (PEM)\n"
         "  --cert FILE        this server's certificate (PEM, chain may follow)\n"
         "  --key FILE         this server's private key (PEM)\n"
         "  --log FILE         write the debug log to FILE (numbered: name0.log, ...)\n"
         "  --verbose          show debug lines on a terminal's stderr\n"
         "  --hash-password    read a password from stdin, print its [users] verifier, exit\n"
         "  --help             this text\n"
         "\n"
         "scripts/make-test-certs makes test TLS material. SIGINT or SIGTERM stops the site;\n"
         "SIGUSR1 starts every server stopped by a control request again.\n";
}

// Options may come in any order, and a repeated one overwrites its earlier value. The TLS options
// match none of the named branches, so ParseTlsOption has to take them; its branch is empty
// because the call itself fills the level and the files in cl.server.
SiteCommandLine ParseSiteCommandLine(const std::vector<std::string>& args) {
  SiteCommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    // Bound to the option's word before i is handed to OptionValue, so the range checks and
    // messages below still name the option and not its value.
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      // Parsing goes on after --help, so an unknown word later in the line still throws.
      cl.help = true;
    } else if (a == "--config") {
      cl.config_file = OptionValue(args, i);
    } else if (a == "--fixtures") {
      cl.fixtures_dir = OptionValue(args, i);
    } else if (a == "--port") {
      // 0 is let through because it asks for free ports; 65535 is the highest TCP port.
      cl.server.port = ParseIntOption(a, OptionValue(args, i), 0, 65535);
    } else if (a == "--bind") {
      cl.server.bind_address = OptionValue(args, i);
      in_addr parsed{};
      // inet_pton returns 1 only for a dotted IPv4 address, so host names and IPv6 text such as
      // "::1" are refused here, before any server starts. The parsed form is dropped and the text
      // is kept.
      if (inet_pton(AF_INET, cl.server.bind_address.c_str(), &parsed) != 1) {
        throw std::invalid_argument("--bind needs an IPv4 address such as 127.0.0.1");
      }
    } else if (a == "--servers") {
      // Starts at 1 because 0 in cl.servers means that the option was not given and the
      // configuration's count holds.
      cl.servers = ParseIntOption(a, OptionValue(args, i), 1, 64);
    } else if (a == "--control") {
      cl.allow_control = true;
    } else if (a == "--request-log") {
      cl.request_log = OptionValue(args, i);
    } else if (a == "--clip-folder") {
      cl.clip_folder = OptionValue(args, i);
    } else if (a == "--port-file") {
      cl.port_file = OptionValue(args, i);
    } else if (ParseTlsOption(args, i, cl.server.tls_level, cl.server.tls)) {
    } else if (a == "--log") {
      cl.log_file = OptionValue(args, i);
    } else if (a == "--verbose") {
      cl.verbose = true;
    } else if (a == "--hash-password") {
      cl.hash_password = true;
    } else {
      // Bare words end here as well: "site.ini" without --config before it is refused, not taken
      // as a file name.
      throw std::invalid_argument("unknown option " + a);
    }
  }
  // Options are not checked against each other, so --hash-password together with --port comes back
  // with both set.
  return cl;
}

}  // namespace vq::tools

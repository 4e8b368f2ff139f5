// parlevo-analysis-backend: the local stand-in of the analysis backend's functions, for
// development and offline use. Stores every final transcript in SQLite.
#include <fmt/format.h>

#include <exception>
#include <iostream>
#include <span>

#include "backend_service.hpp"
#include "common/command_line.hpp"
#include "common/console_log.hpp"
#include "common/listen_address.hpp"
#include "common/run_until_signal.hpp"
#include "common/secrets.hpp"
#include "http_server.hpp"

namespace {

using namespace parlevo::dev;

// Splits on commas and drops empty parts: "a,,b," gives a and b, and "" gives nothing. find's npos
// is clamped to the size, so the last part is taken and start ends one past the end.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = std::min(text.find(',', start), text.size());
    if (comma > start) {
      parts.push_back(text.substr(start, comma - start));
    }
    start = comma + 1;
  }
  return parts;
}

// Refuses a missing or empty key with a message naming both the option and its -file form. main
// turns this invalid_argument into usage and exit code 2.
std::string required_secret(const Options& options, std::string_view name) {
  auto value = secret_option(options, name);
  if (!value || value->empty()) {
    throw std::invalid_argument("--" + std::string(name) + " (or --" + std::string(name) +
                                "-file) is required");
  }
  return std::move(*value);
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine cli(
      "parlevo-analysis-backend",
      "The analysis backend's functions over HTTP: POST /functions/v1/analyze-chunk stores a "
      "transcript, GET /functions/v1/interview?interviewId=N returns them with figures.",
      {
          {"listen", "HOST:PORT", "address to listen on", "127.0.0.1:54321"},
          {"db", "PATH", "SQLite file of the transcripts", "parlevo-transcripts.sqlite"},
          {"anon-key", "KEY", "key expected as Authorization: Bearer <key>", {}},
          {"anon-key-file", "PATH", "file holding that key", {}},
          {"internal-key", "KEY", "key expected in x-internal-key", {}},
          {"internal-key-file", "PATH", "file holding that key, kept out of the process list", {}},
          {"allow-origin", "ORIGINS", "comma-separated origins allowed to read from a browser",
           "http://127.0.0.1:3000,http://localhost:3000"},
      });
  try {
    const auto options = cli.parse(std::span<const char* const>(argv + 1, argc - 1));
    // When parse gives no options, the usage text goes to stdout and the exit code is 0.
    if (!options) {
      std::cout << cli.usage();
      return 0;
    }
    BackendKeys keys{required_secret(*options, "anon-key"),
                     required_secret(*options, "internal-key")};
    const auto listen = parse_listen_address(options->at("listen"));

    ConsoleLog log;
    // The service outlives the server, which holds it by reference. Both stay on this stack until
    // run_until_signal returns.
    BackendService service(std::move(keys), options->at("db"),
                           split_commas(options->at("allow-origin")), log);
    boost::asio::io_context context;
    HttpServer server(context, listen, service);
    server.start();
    // Read after binding, so a listen port of 0 shows the port actually taken.
    const auto endpoint = server.local_endpoint();
    log.line(fmt::format("parlevo-analysis-backend listening on http://{}:{} (transcripts in {})",
                         endpoint.address().to_string(), endpoint.port(), options->at("db")));
    run_until_signal(context, 1);
    log.line("parlevo-analysis-backend stopped");
    return 0;
  } catch (const std::invalid_argument& error) {
    std::cerr << "parlevo-analysis-backend: " << error.what() << "\n\n" << cli.usage();
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "parlevo-analysis-backend: " << error.what() << "\n";
    return 1;
  }
}

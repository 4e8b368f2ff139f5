// parlevo-stt-proxy: the local speech-to-text proxy for development and offline use.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <span>
#include <thread>

#include "common/command_line.hpp"
#include "common/console_log.hpp"
#include "common/listen_address.hpp"
#include "common/run_until_signal.hpp"
#include "common/secrets.hpp"
#include "proxy_server.hpp"

namespace {

using namespace parlevo::dev;

// Options as name, placeholder, help and default; the threads default is at least 2, also when
// hardware_concurrency reports 0.
CommandLine command_line() {
  return CommandLine(
      "parlevo-stt-proxy",
      "Speech-to-text over WebSocket (ws://HOST:PORT/ws) with pocketsphinx, for 16 kHz mono "
      "linear16 audio.",
      {
          {"listen", "HOST:PORT", "address to listen on", "127.0.0.1:8765"},
          {"token", "TOKEN", "bearer token that clients must present (default: any passes)", {}},
          {"token-file", "PATH", "file holding that token, kept out of the process list", {}},
          {"model-dir", "DIR", "pocketsphinx US English model folder",
           "/usr/share/pocketsphinx/model/en-us"},
          {"threads", "N", "worker threads",
           std::to_string(std::max(2U, std::thread::hardware_concurrency()))},
      });
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine cli = command_line();
  try {
    // argv[0], the program name, is not parsed.
    const auto options = cli.parse(std::span<const char* const>(argv + 1, argc - 1));
    // An empty result prints the usage and exits with 0.
    if (!options) {
      std::cout << cli.usage();
      return 0;
    }
    const std::filesystem::path model_dir = options->at("model-dir");
    // All three model paths are built under --model-dir; giving the token both inline and as a
    // file throws std::invalid_argument, which ends with code 2.
    SttProxySettings settings{
        .listen = parse_listen_address(options->at("listen")),
        .token = secret_option(*options, "token"),
        .model = {model_dir / "en-us", model_dir / "en-us.lm.bin",
                  model_dir / "cmudict-en-us.dict"},
    };
    // A non-numeric value throws std::invalid_argument (code 2); "0" still runs on one thread
    // through the max(1, threads) below.
    const unsigned threads = static_cast<unsigned>(std::stoul(options->at("threads")));
    // Read here because settings is moved into the server next.
    const bool has_token = settings.token.has_value();

    ConsoleLog log;
    boost::asio::io_context context;
    SttProxyServer server(context, std::move(settings), log);
    server.start();
    // Asked of the bound acceptor, so a listen port of 0 logs the port actually chosen.
    const auto endpoint = server.local_endpoint();
    log.line(fmt::format("parlevo-stt-proxy listening on ws://{}:{}/ws ({})",
                         endpoint.address().to_string(), endpoint.port(),
                         has_token ? "bearer token required" : "any token accepted"));
    run_until_signal(context, std::max(1U, threads));
    log.line("parlevo-stt-proxy stopped");
    return 0;
  } catch (const std::invalid_argument& error) {
    std::cerr << "parlevo-stt-proxy: " << error.what() << "\n\n" << cli.usage();
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "parlevo-stt-proxy: " << error.what() << "\n";
    return 1;
  }
}

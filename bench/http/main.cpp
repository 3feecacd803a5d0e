// Requests per second of the HTTP server alone: a server on the platform library with a handler
// like the program's GET /api/ (a small JSON answer behind one filter), loaded by wrk with the given
// arguments (default: 4 threads, 16 connections, 10 s). Prints the load average before and after,
// since the machine may be shared.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/http/HttpServer.h"

extern char** environ;

using namespace brelvox;

namespace {

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

int runWrk(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "wrk", nullptr, nullptr, argv.data(), environ) != 0) {
    std::cerr << "cannot run wrk\n";
    return 1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  HttpServerOptions options;
  options.host = "127.0.0.1";
  HttpServer server(options);
  server.addFilter([](const HttpServerRequest&, HttpServerResponse& response, const std::function<void()>& next) {
    response.setHeader("Cache-Control", "no-cache");
    next();
  });
  server.mount("/api/*", [](const HttpServerRequest& request, HttpServerResponse& response) {
    response.setContentType("application/json");
    response.setCharacterEncoding("utf-8");
    response.write(R"({"artist":"The Benchmark Ensemble","title":"Broadcast Number Two Hundred","playerState":1,)"
                   R"("duration":245,"position":118,"volume":64,"repeat":false,"shuffle":true,"path":")" +
                   request.path + R"(","host":"benchhost"})");
  });
  server.start();
  std::vector<std::string> wrk = {"wrk"};
  if (argc > 1)
    wrk.insert(wrk.end(), argv + 1, argv + argc);
  else
    wrk.insert(wrk.end(), {"-t4", "-c16", "-d10s", "--latency"});
  wrk.push_back("http://127.0.0.1:" + std::to_string(server.port()) + "/api/");
  std::cout << "load average before: " << loadAverage() << std::endl;
  int result = runWrk(wrk);
  std::cout << "load average after: " << loadAverage() << std::endl;
  server.stop();
  return result;
}

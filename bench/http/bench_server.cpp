// A node-like HTTP server for load tests: GET /json answers a small JSON
// object through the router and the JSON rules. Prints its port, serves until
// stdin closes.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "server/platform/http/json.h"
#include "server/platform/http/mux.h"
#include "server/platform/http/server.h"

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  nvr::net::Runtime rt(nvr::net::Runtime::DefaultThreads());
  nvr::http::Mux mux;
  mux.Handle("GET /json", [](nvr::http::ResponseWriter& w, nvr::http::Request&) {
    nvr::json::Ordered v = {{"status", "ok"}, {"app", "nvr"}, {"cameras", {1, 2, 3}}};
    nvr::json::Reply(w, v);
  });
  nvr::http::Server srv(rt, {.addr = addr, .handler = mux.AsHandler()});
  std::thread serve([&] { (void)srv.ListenAndServe(); });
  auto port = srv.WaitBound(std::chrono::seconds(5));
  if (!port) return 1;
  std::printf("%u\n", *port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)srv.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  serve.join();
  rt.Stop();
}

#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "http/request.h"

namespace tamri::http {

struct Route {
  std::string method;
  std::string path;  // full path, e.g. /api/v1/role/list
  std::vector<Middleware> middleware;
  Handler handler;
  // Answer on the network thread (cheap, never blocks); otherwise on the worker pool.
  bool run_inline = false;
  // Waits on outside systems or burns CPU for long (password hashing, downloads, uploads):
  // runs on a pool of its own so that it never holds up the short routes.
  bool slow = false;
  // Largest accepted body for this route.
  size_t max_body = 1 << 20;
  // The check a request passes on its headers alone before a body of more than a few KiB is
  // read (the session check, without its refresh): an answer refuses the request unread.
  Middleware precheck;
  // Polled by machines (probes, metrics): its access-log lines only at debug level.
  bool quiet = false;
};

class Router {
 public:
  // Refuses a second route with the same method and path.
  Result<void> Add(Route route);
  const Route* Find(const std::string& method, const std::string& path) const;
  // Runs the route's middleware and handler; an escaping exception becomes a 500.
  static Response Run(const Route& route, Request& req);
  // Finds and runs; unknown paths and methods get the plain 404.
  Response Dispatch(Request& req) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  std::map<std::pair<std::string, std::string>, size_t> index_;
};

}  // namespace tamri::http

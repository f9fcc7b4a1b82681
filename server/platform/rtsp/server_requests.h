#pragma once

// Internal to the RTSP server's .cpp files.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/platform/rtsp/message.h"
#include "server/platform/rtsp/server.h"

namespace nvr::rtsp::detail {

class Conn;
class Session;
struct Target;

// The requests of one connection, answered one at a time on a worker: the
// methods, their authentication and the sessions they make. Only the
// connection's jobs call it.
class Requests {
 public:
  Requests(const Server::Impl& srv, Conn& conn) : srv_(srv), conn_(conn) {}

  void Answer(const Request& req);
  // The connection is gone: ends every session.
  void EndSessions();
  // One of its sessions plays.
  bool Playing() const;

 private:
  void send(Response& resp, const Request& req, bool last = false);
  bool authorized(const RequestCtx& ctx, const Session* s, Response& resp,
                  std::optional<std::string>* proved);
  void describe(const Request& req, const Target& t, Response& resp);
  void setup(const Request& req, Target t, Response& resp);
  // The session that starts playing with this reply, if one does: it reads
  // its stream once the reply is queued.
  std::shared_ptr<Session> play(const Request& req, const Target& t, Response& resp);
  void teardown(const Request& req, Response& resp);
  // The session the request names; `unknown` when it names one this
  // connection does not have.
  std::shared_ptr<Session> sessionOf(const Request& req, bool* unknown);
  void endSession(const std::shared_ptr<Session>& s);

  const Server::Impl& srv_;
  Conn& conn_;
  std::vector<std::shared_ptr<Session>> sessions_;
  bool overLimit_ = false;  // the reply ends the connection
  bool authenticated_ = false;  // a request proved a password the handler asked for
};

}  // namespace nvr::rtsp::detail

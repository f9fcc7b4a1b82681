#include "server/platform/webrtc/ice_agent.h"

#include <nice/agent.h>

namespace nvr::webrtc {

Status ConfigureIceAgent(GstElement* webrtc, const std::vector<std::string>& addresses) {
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return Fail("webrtcbin has no ice agent");
  NiceAgent* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
    g_object_get(ice, "agent", &agent, nullptr);
  }
  g_object_unref(ice);
  if (!agent) return Fail("webrtcbin's ice agent is not libnice");
  g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
  for (const std::string& a : addresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, a.c_str()) ||
        !nice_agent_add_local_address(agent, &addr)) {
      g_object_unref(agent);
      return Fail("bad local address " + a);
    }
  }
  g_object_unref(agent);
  return Ok();
}

}  // namespace nvr::webrtc

#include "server/platform/webrtc/ice_agent.h"

#include <nice/agent.h>
#include <nice/interfaces.h>

#include "server/platform/webrtc/peer.h"

namespace nvr::webrtc {

namespace {
// Measured with GStreamer 1.22 and libnice 0.1.21 (/proc/self/fd before
// and while a connection lives): 6 of the connection's own (its threads'
// wakeups, the bus) and 2 per address (a UDP socket and a TCP listener),
// each with a spare: one for a viewer's TCP connection per address.
constexpr size_t kPeerOwnDescriptors = 8;
constexpr size_t kDescriptorsPerAddress = 3;
}  // namespace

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

size_t DescriptorsPerPeer(const PeerOptions& opts) {
  size_t addresses = opts.local_addresses.size();
  if (addresses == 0) {
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    addresses = g_list_length(ips);
    g_list_free_full(ips, g_free);
  }
  return kPeerOwnDescriptors + addresses * (kDescriptorsPerAddress + opts.turn.size());
}

}  // namespace nvr::webrtc

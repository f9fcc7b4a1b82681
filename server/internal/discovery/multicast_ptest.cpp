// The real multicast path, only inside network namespaces of the test's own:
// an unprivileged user namespace with a veth pair whose far end sits in a
// nested namespace with a WS-Discovery responder joined to the group. The
// test runs itself again inside; outside it only starts that run.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "server/internal/discovery/discoverer.h"
#include "server/internal/discovery/wsdiscovery.h"
#include "test/support/process.h"
#include "test/support/source_dir.h"
#include "test/support/temp_dir.h"

namespace nvr::discovery {
namespace {

constexpr const char* kInside = "NVR_DISCOVERY_TEST_NETNS";
constexpr const char* kNoInterface = "NVR_DISCOVERY_TEST_NO_INTERFACE";
constexpr const char* kDevice = "http://192.0.2.2/onvif/device_service";

void probeInside() {
  std::set<std::string> links;
  // if_nameindex reads this namespace; /sys/class/net is the mounter's.
  struct if_nameindex* names = ::if_nameindex();
  ASSERT_NE(names, nullptr);
  for (struct if_nameindex* n = names; n->if_index != 0; ++n) links.insert(n->if_name);
  ::if_freenameindex(names);
  ASSERT_EQ(links, (std::set<std::string>{"lo", "nvr0"}))
      << "refusing to send multicast: this namespace has other interfaces";
  auto ifaces = SystemNetEnv().Interfaces();
  ASSERT_TRUE(ifaces) << ifaces.error();
  EXPECT_EQ(*ifaces, std::vector<std::string>{"192.0.2.1"}) << "loopback is never probed";
  auto addrs = wsDiscover(Context(), SystemNetEnv(), log::Logger());
  ASSERT_TRUE(addrs) << addrs.error();
  EXPECT_EQ(*addrs, std::vector<std::string>{kDevice});
}

// Only "lo": the probe from 0.0.0.0 has no route, and the scan still returns
// the configured devices.
void probeWithoutInterface() {
  auto ifaces = SystemNetEnv().Interfaces();
  ASSERT_TRUE(ifaces) << ifaces.error();
  ASSERT_TRUE(ifaces->empty());
  auto addrs = wsDiscover(Context(), SystemNetEnv(), log::Logger());
  ASSERT_FALSE(addrs);
  EXPECT_NE(addrs.error().Message().find("probe send from 0.0.0.0"), std::string::npos)
      << addrs.error();
  auto d = New(log::Logger(), {"http://10.0.0.7"}, SystemNetEnv(),
               [](const Context&, std::string_view xaddr, const Credentials*, const log::Logger&) {
                 return EnrichResult{.cam = {.XAddr = std::string(xaddr), .Enriched = true}};
               });
  auto cams = d->Scan(Context(), {});
  ASSERT_TRUE(cams);
  ASSERT_EQ(cams->size(), 1u);
  EXPECT_EQ((*cams)[0].XAddr, "http://10.0.0.7/onvif/device_service");
}

TEST(DiscoveryMulticast, NoInterfaceProbesFromAnyAddress) {
  if (std::getenv(kNoInterface) != nullptr) return probeWithoutInterface();
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "runs in a namespace of its own";
  if (testsupport::RunCommand("unshare -rn true 2>&1").exitCode != 0) {
    GTEST_SKIP() << "unprivileged user and network namespaces (unshare -rn) are not available";
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto r = testsupport::RunCommand(
      fmt::format("unshare -rn env {}=1 {} --gtest_filter=DiscoveryMulticast.NoInterface* 2>&1",
                  kNoInterface, self));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test."), std::string::npos) << r.output;
}

TEST(DiscoveryMulticast, ProbeByTheInterfaceInsideTestNamespaces) {
  if (std::getenv(kNoInterface) != nullptr) GTEST_SKIP() << "runs in a namespace of its own";
  if (std::getenv(kInside) != nullptr) return probeInside();
  if (testsupport::RunCommand("unshare -rn true 2>&1").exitCode != 0) {
    GTEST_SKIP() << "unprivileged user and network namespaces (unshare -rn) are not available";
  }
  testsupport::TempDir dir("mcast");
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string py = testsupport::SourcePath("test/peers/fake_onvif.py").string();
  auto ready = dir.Path() / "responder.out";
  auto script = dir.Path() / "run.sh";
  std::ofstream(script) << fmt::format(R"sh(set -e
ip link set lo up
unshare -n sleep 120 > /dev/null 2>&1 & inner=$!
while [ "$(readlink /proc/$inner/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.05; done
ip link add nvr0 type veth peer name nvr1
ip link set nvr1 netns $inner
ip addr add 192.0.2.1/24 dev nvr0
ip link set nvr0 up
nsenter -t $inner -n --preserve-credentials sh -c 'ip link set lo up; ip addr add 192.0.2.2/24 dev nvr1; ip link set nvr1 up; exec /usr/bin/python3 {py} --host 192.0.2.2 --ws-port 3702 --ws-group 239.255.255.250 --xaddrs {dev}' > {ready} 2>&1 & responder=$!
i=0; until grep -q READY {ready}; do i=$((i+1)); [ $i -lt 600 ] || exit 4; sleep 0.05; done
set +e
{env}=1 {self} --gtest_filter=DiscoveryMulticast.ProbeBy*
rc=$?
kill $responder $inner
exit $rc
)sh",
                                       fmt::arg("py", py), fmt::arg("dev", kDevice),
                                       fmt::arg("ready", ready.string()), fmt::arg("env", kInside),
                                       fmt::arg("self", self));
  auto r = testsupport::RunCommand(fmt::format("unshare -rn sh {} 2>&1", script.string()));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test."), std::string::npos) << r.output;
}

}  // namespace
}  // namespace nvr::discovery

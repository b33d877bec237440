// Renderers for the casting tests, served by the counting host transport:
// renderer n has its description and its services' control URLs on host
// 10.0.0.n, so a test can put renderers into the registry by injection and
// answer their actions by URL.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_transport.h"
#include "lqdmc.h"

namespace cast_test {

inline std::string location_of(int n) {
  return "http://10.0.0." + std::to_string(n) + ":49152/desc.xml";
}

// The control URL of a service fragment ("AVTransport:1") on renderer n.
inline std::string control_of(int n, const std::string &frag) {
  std::string f = frag;
  for (char &c : f)
    if (c == ':') c = '_';
  return "http://10.0.0." + std::to_string(n) + ":49152/ctl/" + f;
}

// The usual services of a renderer, version 1 throughout.
inline const std::vector<std::string> V1 = {"AVTransport:1", "RenderingControl:1",
                                            "ConnectionManager:1"};

// Puts renderer n, listing the given service fragments in order, into the
// registry.  Returns lqdmc_fake_ssdp's result.
inline int add_renderer(host_transport &h, int n, const std::string &udn,
                        const std::vector<std::string> &frags = V1) {
  std::vector<host_service> svcs;
  for (const std::string &f : frags) svcs.push_back({f, control_of(n, f)});
  return host_add_device(h, udn, location_of(n),
                         host_device_xml(udn, "MediaRenderer:1", svcs, "Renderer " + std::to_string(n)));
}

// The response a renderer gives to action on the service fragment, with
// the output arguments inner.
inline std::string action_response(const std::string &action, const std::string &frag,
                                   const std::string &inner = "") {
  return host_soap_envelope("<u:" + action + "Response xmlns:u=\"urn:schemas-upnp-org:service:" +
                            frag + "\">" + inner + "</u:" + action + "Response>");
}

// Makes renderer n answer action on frag with the output arguments inner.
inline void answer(host_transport &h, int n, const std::string &frag, const std::string &action,
                   const std::string &inner = "") {
  h.route_action(control_of(n, frag), action, host_answer::ok(action_response(action, frag, inner)));
}

// A test with the counting host transport installed and an empty registry
// and allow-list; afterwards every text the transport handed out must have
// come back exactly once.
class cast_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    velkor_io io = h.io();
    lqdmc_set_io(&io);
    lqdmc_devices_clear();
    lqdmc_cast_clear();
  }
  void TearDown() override {
    lqdmc_set_io(nullptr);
    lqdmc_devices_clear();
    lqdmc_cast_clear();
    EXPECT_TRUE(h.all_released_once()) << h.account();
    EXPECT_EQ(h.dirty_calls(), 0u);
  }
  // Renderer n in the registry, on the allow-list if allow is set, and the
  // record of requests emptied.
  void add(int n, const std::string &udn, const std::vector<std::string> &frags = V1,
           bool allow = true) {
    ASSERT_EQ(add_renderer(h, n, udn, frags), 0) << lqdmc_last_error();
    if (allow) {
      ASSERT_EQ(lqdmc_cast_allow(udn.c_str()), 0);
    }
    h.forget_requests();
  }
  host_transport h;
};

}  // namespace cast_test
